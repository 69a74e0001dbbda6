// The screenshot channel's records as the operator writes and reads them, against
// the host's side of each.
#include "internal/proto/screenshot_records.h"

#include <gtest/gtest.h>

namespace vq::proto {
namespace {

TEST(ScreenshotRecords, RequestsAreWrittenByteForByteAndReadByTheHost) {
  struct Case {
    const char* name;
    ScreenshotRequest req;
    const char* want;
  };
  const Case cases[] = {
      {"defaults", {}, R"({"format":"png"})"},
      {"every option",
       {"jpeg", ":1", 800, 60},
       R"({"format":"jpeg","max_width":800,"quality":60,"display":":1"})"},
      {"display only", {"png", "0", 0, 0}, R"({"format":"png","display":"0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = EncodeScreenshotRequest(c.req);
    EXPECT_EQ(line, c.want);
    auto back = DecodeScreenshotRequest(line);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Format, c.req.Format.empty() ? "png" : c.req.Format);
    EXPECT_EQ(back->Display, c.req.Display);
    EXPECT_EQ(back->MaxWidth, c.req.MaxWidth);
    EXPECT_EQ(back->Quality, c.req.Quality);
  }
}

TEST(ScreenshotRecords, ResponsesAreReadAsTheHostWritesThem) {
  const ScreenshotResponse cases[] = {
      {true, "png", 1280, 800, 5120, std::string(64, 'a'), "2027-01-03T19:00:00Z", "", ""},
      {false, "", 0, 0, 0, "", "", "capture_failed", "no display"},
  };
  for (const auto& sent : cases) {
    auto got = DecodeScreenshotResponse(EncodeScreenshotResponse(sent));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->OK, sent.OK);
    EXPECT_EQ(got->Format, sent.Format);
    EXPECT_EQ(got->Width, sent.Width);
    EXPECT_EQ(got->Height, sent.Height);
    EXPECT_EQ(got->Bytes, sent.Bytes);
    EXPECT_EQ(got->SHA256, sent.SHA256);
    EXPECT_EQ(got->CapturedAt, sent.CapturedAt);
    EXPECT_EQ(got->Code, sent.Code);
    EXPECT_EQ(got->Message, sent.Message);
  }
}

TEST(ScreenshotRecords, WhatIsNoResponse) {
  const std::pair<const char*, const char*> cases[] = {
      {"no ok", R"({"format":"png","bytes":3})"},
      {"ok not a boolean", R"({"ok":"true"})"},
      {"a number where one belongs not", R"({"ok":true,"bytes":1.5})"},
      {"not an object", R"([true])"},
      {"text behind the object", R"({"ok":true} more)"},
      {"not JSON", "PNG\x89"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(DecodeScreenshotResponse(text).has_value()) << name;
  }
  // Keys match as the host's own reader matches them.
  auto cased = DecodeScreenshotResponse(R"({"OK":true,"Bytes":2,"extra":1})");
  ASSERT_TRUE(cased.has_value()) << cased.error().message();
  EXPECT_TRUE(cased->OK);
  EXPECT_EQ(cased->Bytes, 2);
}

}  // namespace
}  // namespace vq::proto
