#include "internal/sshcore/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

#include "internal/hostui/session_services.h"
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
  relayproto::TunnelTimings fast_;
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
  opts.services = std::make_shared<const SessionServices>(
      hostui::NewSessionServices(nullptr, nullptr, std::string()));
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

}  // namespace
}  // namespace vq::sshcore
