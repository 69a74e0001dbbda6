// vq-relay in the cases the one-machine relay it replaced was held to and that the
// relay's own tests leave out: a drain that meets a tunnel stalled on a host that
// stopped reading.
#include <poll.h>

#include <thread>

#include "internal/relay/relay.h"
#include "testing/relayserver/relay_testing.h"

namespace vq::relay {
namespace {

using namespace std::chrono_literals;
using testing::StandInHost;
using vq::testing::TempDir;
using json = nlohmann::json;

class RelayCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::OpenSQLite(dir_.Join("relay.db"));
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    token_ = *proto::RandomToken(32);
    ASSERT_TRUE(store_->AddOperator("helpdesk", TokenDigest(token_), false));
    o_.state_dir = dir_.Join("state");
    ListenerOptions lo;
    lo.port = 0;
    o_.listeners = {lo};
    o_.admin_port = -1;
    o_.ping_interval = 200ms;
    o_.dial_timeout = 5s;
    o_.threads = 2;
  }

  void StartRelay() {
    auto r = Relay::Start(o_, store_);
    ASSERT_TRUE(r) << r.error().message();
    relay_ = std::move(*r);
    url_ = relay_->Listeners()[0].url;
    pin_ = relay_->Listeners()[0].pin;
    auto d = tlscfg::NewEndpointDialer(url_, "", "", "", pin_, std::nullopt, true);
    ASSERT_TRUE(d) << d.error().message();
    dialer_ = *d;
  }

  // An invitation of the operator, claimed and started by a stand-in host that holds
  // its event stream.
  std::unique_ptr<StandInHost> ReadyHost() {
    auto inv = testing::MakeInvitation(url_, pin_, *proto::RandomID(12), "");
    json body = {
        {"peer_id", inv.PeerID}, {"claim_token", inv.ClaimToken}, {"expires_at", inv.ExpiresAt}};
    auto r =
        testing::Request(*dialer_, url_, "POST", "/v1/operator/invitations", body.dump(), token_);
    EXPECT_EQ(r.status, 200) << r.code;
    auto h = std::make_unique<StandInHost>(inv);
    EXPECT_EQ(h->Claim().status, 200);
    EXPECT_EQ(h->Start(1).status, 200);
    EXPECT_EQ(h->OpenEvents().status, 200);
    EXPECT_TRUE(h->WaitEvent("ready", 1, 5s));
    return h;
  }

  TempDir dir_{"vq-relay-compat-"};
  std::shared_ptr<store::Store> store_;
  std::string token_;
  Options o_;
  std::unique_ptr<Relay> relay_;
  std::string url_, pin_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
};

// A host that stops reading leaves the tunnel's writes to it pending, with the
// operator's side stalled behind them; a drain (SIGTERM) must still end that tunnel
// and return, long before the write stall would cut it.
TEST_F(RelayCompatTest, DrainEndsATunnelWhoseHostStoppedReading) {
  o_.limits.write_stall = 1h;
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  auto host = ReadyHost();
  host->GoSilent();
  auto tunnel = sshcore::DialRelayTunnel(
      Context(), *dialer_, token_, "/v1/tunnel/operator?peer_id=" + host->Invitation().PeerID);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(host->WaitSilentTunnels(1, 10s));

  // Written without waiting until the socket takes no more: every buffer on the way
  // to the host is full.
  NonBlockingConn* nb = (*tunnel)->NonBlocking();
  ASSERT_NE(nb, nullptr);
  const std::string chunk(256 * 1024, 'x');
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) {
    auto w = nb->TryWrite(chunk);
    ASSERT_TRUE(w) << w.error().message();
    if (w->wait == TryStep::Wait::none) {
      auto f = nb->TryFlush();
      ASSERT_TRUE(f) << f.error().message();
      w = f;
    }
    if (w->wait != TryStep::Wait::none) {
      pollfd p{nb->Descriptor(), POLLOUT, 0};
      full = ::poll(&p, 1, 2000) == 0;  // still full after a while: the splice stalled
    }
  }
  ASSERT_TRUE(full);

  Mutex mu;
  CondVar cv;
  bool drained = false;
  std::thread drainer([&] {
    relay_->Drain();
    MutexLock lk(mu);
    drained = true;
    cv.NotifyAll();
  });
  bool ended;
  {
    MutexLock lk(mu);
    ended = cv.WaitUntil(mu, std::chrono::steady_clock::now() + 30s,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return drained; });
  }
  if (!ended) {  // lets the stuck tunnel go, so that the test can end
    (*tunnel)->ForceClose();
    host->CloseSilentTunnels();
  }
  drainer.join();
  EXPECT_TRUE(ended) << "Drain did not end the stalled tunnel";
  // The relay closed the operator's side of it (end of stream or a reset), rather
  // than leaving it open with its threads stopped.
  char b;
  (*tunnel)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto n = (*tunnel)->Read(&b, 1);
  EXPECT_TRUE(n ? *n == 0 : n.error().kind() != ErrorKind::timeout)
      << (n ? "read a byte" : n.error().message());
  (*tunnel)->ForceClose();
  host->CloseSilentTunnels();
}

}  // namespace
}  // namespace vq::relay
