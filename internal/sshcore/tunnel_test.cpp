#include "internal/sshcore/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

#include "internal/sshcore/buffered_conn.h"
#include "internal/sshcore/host_key.h"
#include "internal/sshcore/server.h"
#include "testing/relay/relay.h"
#include "testing/sshclient/sshclient.h"

namespace vq::sshcore {
namespace {

using namespace std::chrono_literals;
using testing::OpenSshClient;
using testrelay::Endpoint;
using testrelay::Refusal;

const char* const kTarget = "/v1/tunnel/host?peer_id=p1&session_id=s1&tunnel_id=t1";

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() {
    // TCP goes to the override; the request must still name the primary relay.
    auto d = tlscfg::NewEndpointDialer("https://relay.test:" + std::to_string(relay_.Port()), "",
                                       relay_.URL(), "", relay_.Pin(), std::nullopt, true);
    EXPECT_TRUE(d.has_value());
    dialer_ = *d;
    fast_.first_wait = 20ms;
    fast_.second_wait = 40ms;
    fast_.max_wait = 100ms;
    fast_.retry_after_second = 10ms;
  }
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx = Context()) {
    return DialRelayTunnel(ctx, *dialer_, "host-token", kTarget, fast_);
  }
  // Dials a tunnel the relay accepts: the host's end in host_, the relay's in tunnel_.
  void Open() {
    auto conn = Dial();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    host_ = *conn;
    tunnel_ = relay_.NextTunnel(5s);
    ASSERT_NE(tunnel_, nullptr);
  }

  testrelay::Relay relay_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
  TunnelTimings fast_;
  std::shared_ptr<Conn> host_;
  std::shared_ptr<testrelay::Tunnel> tunnel_;
};

std::string ReadSome(Conn& c, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(ReadFull(c, out.data(), n).has_value());
  return out;
}

TEST_F(TunnelTest, UpgradeRequestAndEarlyBytesFirst) {
  relay_.QueueReply(Endpoint::tunnel, testrelay::Upgrade("SSH-2.0-relay\r\n"));
  ASSERT_NO_FATAL_FAILURE(Open());

  // What arrived glued to the 101 head comes first, then the live bytes.
  ASSERT_TRUE(tunnel_->conn()->Write("live").has_value());
  EXPECT_EQ(ReadSome(*host_, 15), "SSH-2.0-relay\r\n");
  EXPECT_EQ(ReadSome(*host_, 4), "live");
  ASSERT_TRUE(host_->Write("from host").has_value());
  EXPECT_EQ(ReadSome(*tunnel_->conn(), 9), "from host");

  const auto& req = tunnel_->request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, kTarget);
  EXPECT_EQ(req.sni, "relay.test");
  testrelay::Headers want = {{"Host", "relay.test:" + std::to_string(relay_.Port())},
                             {"Authorization", "Bearer host-token"},
                             {"Connection", "Upgrade"},
                             {"Upgrade", "velmoro-quist-tunnel-v1"}};
  EXPECT_EQ(req.headers, want);
}

// n bytes through the connection's non-blocking face, polling its descriptor.
std::string TryReadSome(Conn& c, std::size_t n) {
  NonBlockingConn* face = c.NonBlocking();
  EXPECT_NE(face, nullptr);
  if (face == nullptr) return "";
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = face->TryRead(out.data() + got, n - got);
    if (!r || r->eof) break;
    got += r->n;
    if (r->wait == TryStep::Wait::readable) {
      pollfd p{face->Descriptor(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
    }
  }
  out.resize(got);
  return out;
}

TEST_F(TunnelTest, TheNonBlockingFaceAlsoGivesTheEarlyBytesFirst) {
  relay_.QueueReply(Endpoint::tunnel, testrelay::Upgrade("SSH-2.0-relay\r\n"));
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(tunnel_->conn()->Write("live").has_value());
  EXPECT_EQ(TryReadSome(*host_, 19), "SSH-2.0-relay\r\nlive");
}

// The SSH server over a real tunnel, whose TLS connection is libssh's transport: it
// reads ahead (so a read that fills libssh's buffer may leave records that no poll
// reports) and holds its records to send them together (so what libssh wrote must
// go out once nothing more is ready). Several MiB each way and the exit status that
// comes last, from the real OpenSSH client through the relay's local port.
TEST_F(TunnelTest, TheSSHServerCarriesBulkBothWaysAndItsLastWordsOverTheTunnel) {
  relay_.QueueReply(Endpoint::tunnel, testrelay::Upgrade(""));
  ASSERT_NO_FATAL_FAILURE(Open());
  int port = tunnel_->ListenLocal();
  auto key = HostKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  auto client = OpenSshClient::Create((*key)->PublicBlob());
  ASSERT_TRUE(client) << client.error().message();
  ServeOptions opts;
  opts.host_key = *key;
  opts.operator_key = (*client)->OperatorKey().public_blob;
  std::thread server([&, conn = host_] { ServeOneSSHConn(Context(), conn, opts); });

  // The input is counted by the command and the output made by it: what each side
  // receives is checked whole, and a stall on either way runs into the timeout.
  constexpr std::size_t kUp = 6 * 1024 * 1024 + 3;
  constexpr std::size_t kDown = 5 * 1024 * 1024 + 5;
  OpenSshClient::RunOptions o;
  o.stdin_data = std::string(kUp, 'u');
  o.timeout = 30s;
  auto run =
      (*client)->Ssh(port, {"wc -c; head -c " + std::to_string(kDown) + " /dev/zero; exit 7"}, o);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 7) << run->err;
  ASSERT_GT(run->out.size(), kDown);
  EXPECT_EQ(std::stoul(run->out.substr(0, run->out.size() - kDown)), kUp);
  EXPECT_EQ(run->out.substr(run->out.size() - kDown), std::string(kDown, '\0'));
  server.join();
}

TEST_F(TunnelTest, A101WithoutUpgradeHeadersIsStillATunnel) {
  testrelay::Reply bare = testrelay::Upgrade("");
  bare.headers = {{"X-Relay", "1"}};
  relay_.QueueReply(Endpoint::tunnel, bare);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(tunnel_->conn()->Write("x").has_value());
  EXPECT_EQ(ReadSome(*host_, 1), "x");
}

TEST_F(TunnelTest, RateLimitedIsRetriedWithTheRightWaits) {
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
    auto conn = DialRelayTunnel(Context(), **d, "tok", kTarget, t);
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

TEST_F(TunnelTest, RateLimitedThenAccepted) {
  relay_.QueueReply(Endpoint::tunnel, Refusal(429, "rate_limited"));
  relay_.QueueReply(Endpoint::tunnel, Refusal(429, "rate_limited", "1"));
  auto conn = Dial();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), 3u);
}

TEST_F(TunnelTest, OtherRefusalsAreReturnedAtOnce) {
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

TEST_F(TunnelTest, CancellingWhileWaitingReturnsAtOnce) {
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
  auto conn = DialRelayTunnel(ctx, *dialer_, "tok", kTarget, t);
  stopper.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::Is(conn.error(), ErrCanceled)) << conn.error().message();
  // A wait that went on to its end would have made a second attempt.
  EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), 1u);
}

TEST_F(TunnelTest, ExchangeEndedByCancelOrDeadlineIsNotRetried) {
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
    auto conn = DialRelayTunnel(Context(), *dialer_, "tok", kTarget, t);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "read tunnel upgrade response: i/o timeout");
    EXPECT_EQ(conn.error().kind(), ErrorKind::timeout);
  }
  EXPECT_EQ(relay_.RequestsTo(Endpoint::tunnel).size(), 2u);
}

TEST_F(TunnelTest, ConnectFailureIsTheDialersOwnError) {
  auto d = tlscfg::NewEndpointDialer("https://127.0.0.1:1", "", "", "", relay_.Pin(), std::nullopt,
                                     true);
  ASSERT_TRUE(d.has_value());
  auto conn = DialRelayTunnel(Context(), **d, "tok", kTarget, fast_);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST_F(TunnelTest, ForceCloseConnWakesABlockedReadAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::shared_ptr<Conn> c = host_;
  std::optional<Error> err;
  std::thread reader([&] {
    char b;
    auto r = c->Read(&b, 1);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(20ms);  // let it block (the result is the same if not)
  // The read has no deadline and the relay sends nothing: only the close ends it.
  ForceCloseConn(c);
  reader.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->kind(), ErrorKind::timeout) << err->message();
  ForceCloseConn(c);
  ForceCloseConn(nullptr);
  // The relay sees the tunnel end.
  char b;
  EXPECT_FALSE(tunnel_->conn()->Read(&b, 1).has_value());
}

TEST_F(TunnelTest, TheRelayBridgesATunnelToALocalPort) {
  ASSERT_NO_FATAL_FAILURE(Open());
  int port = tunnel_->ListenLocal();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::shared_ptr<Conn> local = net::AdoptSocket(fd);
  ASSERT_TRUE(local->Write("SSH-2.0-client\r\n").has_value());
  EXPECT_EQ(ReadSome(*host_, 16), "SSH-2.0-client\r\n");
  ASSERT_TRUE(host_->Write("SSH-2.0-host\r\n").has_value());
  EXPECT_EQ(ReadSome(*local, 14), "SSH-2.0-host\r\n");
  // The host ending the tunnel ends the local side too.
  ForceCloseConn(host_);
  char b;
  EXPECT_FALSE(local->Read(&b, 1).has_value());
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
}  // namespace vq::sshcore
