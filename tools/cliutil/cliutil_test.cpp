#include "tools/cliutil/cliutil.h"

#include <gtest/gtest.h>

namespace vq::cliutil {
namespace {

using std::chrono::milliseconds;

TEST(ParseDuration, WhatPeopleWrite) {
  struct Case {
    const char* text;
    std::int64_t ms;  // -1: refused
  } cases[] = {
      {"1500ms", 1500},
      {"90", 90'000},
      {"15s", 15'000},
      {"10m", 600'000},
      {"2h", 7'200'000},
      {"1d", 86'400'000},
      {"36500d", 36500LL * 86'400'000},
      {"0", -1},
      {"0ms", -1},
      {"", -1},
      {"h", -1},
      {"-5s", -1},
      {"2x", -1},
      {"1.5h", -1},
      {"2 h", -1},
      // Too long: now + duration would run past what the clocks can hold, and an
      // invitation "valid" that long would come out dated in the past.
      {"36501d", -1},
      {"200000d", -1},
      {"999999999999d", -1},
      {"99999999999999999999999s", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(d.has_value()) << d->count();
    } else {
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ(*d, milliseconds(c.ms));
    }
  }
  EXPECT_EQ(ParseDuration("200000d").error().message(),
            "duration \"200000d\" is too long (at most 36500d)");
  EXPECT_EQ(ParseDuration("0").error().message(), "duration \"0\" must be positive");
}

}  // namespace
}  // namespace vq::cliutil
