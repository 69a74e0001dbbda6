#include "internal/tlscfg/server_url.h"

#include <gtest/gtest.h>

namespace vq::tlscfg {
namespace {

TEST(ParseServerURL, AcceptsPlainHTTPSAddresses) {
  struct Case {
    const char* in;
    const char* canonical;
    const char* host;
    const char* port;
    const char* dial;
  };
  const Case cases[] = {
      {"https://relay.test", "https://relay.test", "relay.test", "", "relay.test:443"},
      {"  https://Relay.Test:8443//  ", "https://Relay.Test:8443", "Relay.Test", "8443",
       "Relay.Test:8443"},
      {"HTTPS://relay.test", "https://relay.test", "relay.test", "", "relay.test:443"},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443", "2001:db8::1", "8443",
       "[2001:db8::1]:8443"},
      {"https://[::1]", "https://[::1]", "::1", "", "[::1]:443"},
      {"https://127.0.0.1:9", "https://127.0.0.1:9", "127.0.0.1", "9", "127.0.0.1:9"},
      {"https://relay.test:", "https://relay.test:", "relay.test", "", "relay.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseServerURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->Canonical(), c.canonical);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(DialAddrFromURL(*u), c.dial);
  }
}

TEST(ParseServerURL, RefusesEverythingElse) {
  const char* plain = "server URL must be a plain https://host[:port] address";
  const char* nohost = "server URL is missing hostname or IP";
  const std::pair<const char*, const char*> cases[] = {
      {"http://relay.test", plain},
      {"relay.test", plain},
      {"https://user@relay.test", plain},
      {"https://relay.test/api", plain},
      {"https://relay.test?x=1", plain},
      {"https://relay.test#f", plain},
      {"https://relay.test:99999", plain},
      {"https://relay.test:8a", plain},
      {"https://", plain},
      {"https:relay.test", plain},
      {"https://[::1", plain},
      {"https://::1", plain},
      {"https://:443", nohost},
      {"https://[]:443", nohost},
      {"", plain},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = ParseServerURL(in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), want);
  }
}

TEST(NormalizePin, FoldsCaseAndColonsAndChecksTheDigits) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper_colons;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    upper_colons +=
        (i ? ":" : "") + std::string{char(std::toupper(hex[i])), char(std::toupper(hex[i + 1]))};
  }
  EXPECT_EQ(*NormalizePin(" " + upper_colons + "\n"), hex);
  EXPECT_EQ(*NormalizePin(hex), hex);
  EXPECT_EQ(*NormalizePin("  "), "");
  EXPECT_EQ(NormalizePin(hex.substr(1)).error().message(),
            "TLS pin must be a 64-character SHA-256 hex string");
  EXPECT_EQ(NormalizePin("g" + hex.substr(1)).error().message(),
            "TLS pin contains non-hex characters");
}

}  // namespace
}  // namespace vq::tlscfg
