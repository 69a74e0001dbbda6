#include "internal/relayproto/tunnel_upgrade.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/relay/relay.h"

namespace vq::relayproto {
namespace {

using namespace std::chrono_literals;
using testrelay::Endpoint;
using testrelay::Refusal;

const char* const kTarget = "/v1/tunnel/host?peer_id=p1&session_id=s1&tunnel_id=t1";

class TunnelUpgradeTest : public ::testing::Test {
 protected:
  TunnelUpgradeTest() {
    auto d = tlscfg::NewEndpointDialer(relay_.URL(), "", "", "", relay_.Pin(), std::nullopt, true);
    EXPECT_TRUE(d.has_value());
    dialer_ = *d;
    fast_.first_wait = 20ms;
    fast_.second_wait = 40ms;
    fast_.max_wait = 100ms;
    fast_.retry_after_second = 10ms;
  }
  Result<Upgraded> Dial(const Context& ctx = Context()) {
    return UpgradeTunnel(ctx, *dialer_, "host-token", kTarget, fast_);
  }

  testrelay::Relay relay_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
  TunnelTimings fast_;
};

TEST_F(TunnelUpgradeTest, RateLimitedIsRetriedWithTheRightWaits) {
  struct Case {
    const char* name;
    std::string retry_after;
    std::vector<std::chrono::steady_clock::duration> waits;  // between attempts
  };
  const Case cases[] = {
      {"Retry-After 3", "3", {30ms, 30ms}},
      {"no hint", "", {20ms, 40ms}},
      {"hint beyond the cap", "120", {100ms, 100ms}},
      {"HTTP-date is no hint", "Wed, 21 Oct 2015 07:28:00 GMT", {20ms, 40ms}},
      {"zero is no hint", "0", {20ms, 40ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testrelay::Relay relay;
    auto d = tlscfg::NewEndpointDialer(relay.URL(), "", "", "", relay.Pin(), std::nullopt, true);
    ASSERT_TRUE(d.has_value());
    relay.SetReply(Endpoint::tunnel, Refusal(429, "rate_limited", c.retry_after));
    std::vector<std::chrono::steady_clock::duration> waits;
    TunnelTimings t = fast_;
    t.on_wait = [&](std::chrono::steady_clock::duration w) { waits.push_back(w); };
    auto conn = UpgradeTunnel(Context(), **d, "tok", kTarget, t);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "relay HTTP 429 (rate_limited)");
    const APIError* api = errors::As<APIError>(conn.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 429);
    auto reqs = relay.RequestsTo(Endpoint::tunnel);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(waits, c.waits);
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_GE(reqs[i].received - reqs[i - 1].received, c.waits[i - 1]);
    }
  }
}

TEST_F(TunnelUpgradeTest, RateLimitedThenAccepted) {
  relay_.QueueReply(Endpoint::tunnel, Refusal(429, "rate_limited"));
  relay_.QueueReply(Endpoint::tunnel, Refusal(429, "rate_limited", "1"));
  auto conn = Dial();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), 3u);
}

TEST_F(TunnelUpgradeTest, OtherRefusalsAreReturnedAtOnce) {
  struct Case {
    testrelay::Reply reply;
    std::string message;
    std::string code;
  };
  Case cases[] = {
      {Refusal(429, "slow_down", "1"), "relay HTTP 429 (slow_down)", "slow_down"},
      {Refusal(429, ""), "relay HTTP 429", ""},
      {testrelay::WithStatus(503, "<html>busy</html>"), "relay HTTP 503", ""},
      {Refusal(401, "unauthorized"), "relay HTTP 401 (unauthorized)", "unauthorized"},
      {testrelay::WithStatus(200, "{\"code\":\"odd\"}"), "relay HTTP 200 (odd)", "odd"},
      {testrelay::WithStatus(410, std::string(5000, ' ') + "{\"code\":\"late\"}"), "relay HTTP 410",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    relay_.QueueReply(Endpoint::tunnel, c.reply);
    auto before = relay_.RequestsTo(Endpoint::tunnel).size();
    auto conn = Dial();
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.message);
    const APIError* api = errors::As<APIError>(conn.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), before + 1);
  }
}

TEST_F(TunnelUpgradeTest, CancellingWhileWaitingReturnsAtOnce) {
  relay_.SetReply(Endpoint::tunnel, Refusal(429, "rate_limited", "3"));
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<void> waiting;
  std::thread stopper([&, cancel = cancel] {
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms);  // into the wait (the outcome is the same if not)
    cancel();
  });
  TunnelTimings t;  // real seconds: the wait would be 3 s
  t.on_wait = [&](std::chrono::steady_clock::duration) { waiting.set_value(); };
  auto conn = UpgradeTunnel(ctx, *dialer_, "tok", kTarget, t);
  stopper.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::Is(conn.error(), ErrCanceled)) << conn.error().message();
  // A wait that went on to its end would have made a second attempt.
  EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), 1u);
}

TEST_F(TunnelUpgradeTest, ExchangeEndedByCancelOrDeadlineIsNotRetried) {
  relay_.SetReply(Endpoint::tunnel, testrelay::NeverAnswer());
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::thread stopper([&, cancel = cancel] {
      relay_.WaitRequests(Endpoint::tunnel, 1, 10s);
      cancel();
    });
    auto conn = Dial(ctx);
    stopper.join();
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message().rfind("read tunnel upgrade response: ", 0), 0u)
        << conn.error().message();
  }
  {
    TunnelTimings t = fast_;
    t.upgrade_deadline = 100ms;
    auto conn = UpgradeTunnel(Context(), *dialer_, "tok", kTarget, t);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "read tunnel upgrade response: i/o timeout");
    EXPECT_EQ(conn.error().kind(), ErrorKind::timeout);
  }
  EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), 2u);
}

TEST_F(TunnelUpgradeTest, ConnectFailureIsTheDialersOwnError) {
  auto d = tlscfg::NewEndpointDialer("https://127.0.0.1:1", "", "", "", relay_.Pin(), std::nullopt,
                                     true);
  ASSERT_TRUE(d.has_value());
  auto conn = UpgradeTunnel(Context(), **d, "tok", kTarget, fast_);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(ParseRetryAfterHeader, OnlyPositiveWholeSeconds) {
  using D = std::chrono::steady_clock::duration;
  const std::pair<const char*, D> cases[] = {
      {"3", 3s},
      {" 3 ", 3s},
      {"+3", 3s},
      {"0", D::zero()},
      {"-1", D::zero()},
      {"", D::zero()},
      {"1.5", D::zero()},
      {"3s", D::zero()},
      {"Wed, 21 Oct 2015 07:28:00 GMT", D::zero()},
      {"9223372036854775807", D::max()},
      {"9223372036854775808", D::zero()},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(parseRetryAfterHeader(in), want) << in;
  }
}

}  // namespace
}  // namespace vq::relayproto
