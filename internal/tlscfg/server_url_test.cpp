#include "internal/tlscfg/server_url.h"

#include <gtest/gtest.h>

namespace vq::tlscfg {
namespace {

TEST(DialAddrFromURL, DefaultPortAndIPv6Brackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.test", "relay.test:443"},
      {"https://Relay.Test:8443/", "Relay.Test:8443"},
      {"https://[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"https://[::1]", "[::1]:443"},
      {"https://127.0.0.1:9", "127.0.0.1:9"},
      {"https://relay.test:", "relay.test:443"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseServerURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(DialAddrFromURL(*u), want) << in;
  }
}

TEST(IsIPLiteral, AddressesOnly) {
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("2001:db8::1"));
  EXPECT_FALSE(IsIPLiteral("relay.test"));
  EXPECT_FALSE(IsIPLiteral("127.0.0.1.example"));
  EXPECT_FALSE(IsIPLiteral("[::1]"));
}

}  // namespace
}  // namespace vq::tlscfg
