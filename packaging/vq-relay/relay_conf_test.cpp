// The settings file the package installs: accepted by the relay as shipped, and its
// commented defaults, once uncommented, are the relay's own defaults, so the file
// never tells an admin a value the program does not use.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cmd/vq-relay/config.h"
#include "internal/relay/relay.h"

namespace vq::relaycmd {
namespace {

std::string Shipped() {
  std::ifstream in(VQ_RELAY_CONF);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << VQ_RELAY_CONF;
  return s.str();
}

void ExpectSameLimits(const relay::Limits& a, const relay::Limits& b) {
  EXPECT_EQ(a.new_connections.per_second, b.new_connections.per_second);
  EXPECT_EQ(a.new_connections.burst, b.new_connections.burst);
  EXPECT_EQ(a.unauthenticated_requests.per_second, b.unauthenticated_requests.per_second);
  EXPECT_EQ(a.unauthenticated_requests.burst, b.unauthenticated_requests.burst);
  EXPECT_EQ(a.connections_per_address, b.connections_per_address);
  EXPECT_EQ(a.connections_total, b.connections_total);
  EXPECT_EQ(a.head_bytes, b.head_bytes);
  EXPECT_EQ(a.body_bytes, b.body_bytes);
  EXPECT_EQ(a.handshake_time, b.handshake_time);
  EXPECT_EQ(a.head_time, b.head_time);
  EXPECT_EQ(a.body_time, b.body_time);
  EXPECT_EQ(a.idle_time, b.idle_time);
  EXPECT_EQ(a.write_stall, b.write_stall);
  EXPECT_EQ(a.tunnel_idle, b.tunnel_idle);
  EXPECT_EQ(a.tunnels_per_session, b.tunnels_per_session);
}

TEST(PackagedRelayConf, AcceptedAsShipped) {
  relay::Options o;
  auto st = ApplyConfig(Shipped(), o);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(o.listeners.size(), 1u);
  EXPECT_EQ(o.listeners[0].host, "0.0.0.0");
  EXPECT_EQ(o.listeners[0].port, 443);
  EXPECT_EQ(o.admin_host, "127.0.0.1");
  EXPECT_EQ(o.admin_port, 9443);
  EXPECT_EQ(o.state_dir, "/var/lib/vq-relay");
  // A placeholder no host can reach, so a forgotten edit shows at the first invitation.
  EXPECT_EQ(o.public_url, "https://relay.example.invalid");
}

TEST(PackagedRelayConf, CommentedValuesAreTheDefaults) {
  // Uncommented as the file tells the admin to: "//" taken off the lines that hold a
  // setting (those that start with a comma, a key or the closing brace).
  std::string text =
      std::regex_replace(Shipped(), std::regex(R"(\n(\s*)// ?(\s*[,"}]))"), "\n$1$2");
  // The examples of other listeners stay examples.
  text = std::regex_replace(text, std::regex(R"(\n\s*"listen": \[(\{|"0\.0\.0\.0:443", \{)[^\n]*)"),
                            "");
  text = std::regex_replace(text, std::regex(R"(\n\s*"key": "/etc/vq-relay/leaf\.key"\}\],)"), "");
  relay::Options o;
  auto st = ApplyConfig(text, o);
  ASSERT_TRUE(st) << st.error().message() << "\n" << text;
  relay::Options d;
  EXPECT_EQ(o.threads, d.threads);
  EXPECT_EQ(o.ping_interval, d.ping_interval);
  EXPECT_EQ(o.dial_timeout, d.dial_timeout);
  EXPECT_EQ(o.max_session, d.max_session);
  ExpectSameLimits(o.limits, d.limits);
  // And they were really read: the limits block is in the text now.
  EXPECT_NE(text.find("\"tunnels_per_session\": 32"), std::string::npos);
  EXPECT_EQ(text.find("// ,"), std::string::npos) << text;
}

}  // namespace
}  // namespace vq::relaycmd
