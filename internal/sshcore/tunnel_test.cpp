#include "internal/sshcore/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The host's version line and the first packet behind it, or what came before the
// stream ended or the bound passed.
std::string HostOpening(Conn& c, std::chrono::seconds bound) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + bound);
  std::string got;
  char ch = 0;
  while (ch != '\n' && ReadFull(c, &ch, 1).has_value()) got += ch;
  char head[6];
  if (ch == '\n' && ReadFull(c, head, sizeof head).has_value()) got.append(head, sizeof head);
  return got;
}

// What the relay sent glued to its 101 head is held by the host's transport, and no
// poll of the socket reports it: a client's version line that nothing follows until
// the host answers must still be read, or the host never sends its key exchange
// offer (which it sends only once it has the client's line).
TEST_F(TunnelTest, TheSSHServerReadsTheClientsLineThatCameWithTheUpgrade) {
  relay_.QueueReply(Endpoint::tunnel, testrelay::Upgrade("SSH-2.0-early\r\n"));
  ASSERT_NO_FATAL_FAILURE(Open());
  auto key = HostKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  ServeOptions opts;
  opts.host_key = *key;
  opts.operator_key = std::string(51, 'k');
  auto [ctx, cancel] = WithCancel(Context());
  std::thread server([&, conn = host_, ctx = ctx] { ServeOneSSHConn(ctx, conn, opts); });

  std::string got = HostOpening(*tunnel_->conn(), 10s);
  EXPECT_EQ(got.rfind("SSH-2.0-", 0), 0u) << got;
  // SSH_MSG_KEXINIT
  EXPECT_TRUE(got.size() > 6 && got.back() == 20) << "no key exchange offer: the held line "
                                                     "was never read";
  cancel();
  server.join();
}

// A connection that holds all of its input from the start, as a TLS connection
// holds the records it has read ahead: its descriptor (one end of a socket pair
// that nobody writes to) never polls readable, so whatever the host reads, it reads
// without a poll's word. What the host writes is kept.
class HeldInputConn final : public Conn, public NonBlockingConn {
 public:
  explicit HeldInputConn(std::string input) : input_(std::move(input)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    idle_peer_ = sv[1];
  }
  ~HeldInputConn() override {
    ::close(fd_);
    ::close(idle_peer_);
  }

  // The owner transport uses the non-blocking face only.
  Result<std::size_t> Read(char*, std::size_t) override { return Error("held: not blocking"); }
  Status Write(std::string_view) override { return Error("held: not blocking"); }
  Status CloseWrite() override { return Ok(); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void ForceClose() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  NonBlockingConn* NonBlocking() override { return this; }

  int Descriptor() const override { return fd_; }
  Result<TryStep> TryRead(char* buf, std::size_t len) override {
    if (closed_) return ClosedConnError();
    std::size_t n = std::min(len, input_.size() - taken_);
    std::memcpy(buf, input_.data() + taken_, n);
    taken_ += n;
    return TryStep{n, n < len ? TryStep::Wait::readable : TryStep::Wait::none, false};
  }
  Result<TryStep> TryWrite(std::string_view data) override {
    if (closed_) return ClosedConnError();
    MutexLock lk(mu_);
    written_.append(data);
    cv_.NotifyAll();
    return TryStep{data.size(), TryStep::Wait::none, false};
  }
  Result<TryStep> TryFlush() override { return TryStep{}; }
  Result<TryStep> TryCloseWrite() override { return TryStep{}; }

  // Waits, within the bound, until the host has written a line and n bytes behind it.
  std::string WaitWrittenPastLine(std::size_t n, std::chrono::seconds bound) {
    MutexLock lk(mu_);
    cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + bound, [&]() VQ_REQUIRES(mu_) {
      std::size_t end = written_.find('\n');
      return end != std::string::npos && written_.size() >= end + 1 + n;
    });
    return written_;
  }

 private:
  const std::string input_;
  std::size_t taken_ = 0;  // the owner thread's
  std::atomic<bool> closed_{false};
  int fd_ = -1;
  int idle_peer_ = -1;
  Mutex mu_;
  CondVar cv_;
  std::string written_ VQ_GUARDED_BY(mu_);
};

// A packet before the key exchange, in the clear: length, padding length, payload
// and at least 4 bytes of padding up to a multiple of 8.
std::string PlainPacket(std::string_view payload) {
  std::size_t pad = 8 - (payload.size() + 5) % 8;
  if (pad < 4) pad += 8;
  auto be32 = [](std::size_t v) {
    std::string b;
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
    return b;
  };
  return be32(1 + payload.size() + pad) + static_cast<char>(pad) + std::string(payload) +
         std::string(pad, '\0');
}

std::string SshString(std::string_view s) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((s.size() >> (24 - 8 * i)) & 0xff);
  return out.append(s);
}

// Every byte the client sent is held, none shows on the socket: the host reads on
// without waiting for a poll, both when its first read finds the client's version
// line alone (it answers with its key exchange offer), and when the input is more
// than one read takes (a version line, offers to ignore, a disconnect behind them:
// the host must read to the end, and once the disconnect has ended the session it
// must not wait for a poll that has nothing left to report).
TEST(HeldInput, TheSSHServerReadsAllItsTransportHoldsWithoutAPoll) {
  const std::string banner = "SSH-2.0-held\r\n";
  std::string ignored;  // 384 KiB, more than one read of the host's
  for (int i = 0; i < 12; ++i) ignored += PlainPacket("\x02" + SshString(std::string(32768, 'i')));
  const std::string disconnect =
      PlainPacket(std::string("\x01\0\0\0\x0b", 5) + SshString("bye") + SshString(""));
  struct Case {
    const char* name;
    std::string input;
    bool ends;  // the client's input ends the connection; else the host offers a key exchange
  };
  const Case cases[] = {
      {"version line", banner, false},
      {"more than one read, ending in a disconnect", banner + ignored + disconnect, true},
  };
  auto key = HostKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<HeldInputConn>(c.input);
    ServeOptions opts;
    opts.host_key = *key;
    opts.operator_key = std::string(51, 'k');
    auto [ctx, cancel] = WithCancel(Context());
    auto served =
        std::async(std::launch::async, [&, ctx = ctx] { ServeOneSSHConn(ctx, conn, opts); });
    if (c.ends) {
      // Well within the handshake's own time-out, which would end it too.
      EXPECT_EQ(served.wait_for(10s), std::future_status::ready)
          << "the host never read the disconnect it holds, or waited after it";
    } else {
      std::string out = conn->WaitWrittenPastLine(6, 10s);
      std::size_t line_end = out.find('\n');
      ASSERT_NE(line_end, std::string::npos) << out;
      EXPECT_EQ(out.rfind("SSH-2.0-", 0), 0u) << out;
      EXPECT_TRUE(out.size() > line_end + 6 && out[line_end + 6] == 20)  // SSH_MSG_KEXINIT
          << "no key exchange offer: the held line was never read";
    }
    cancel();
    served.wait();
  }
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
