// The connection server against the real OpenSSH client.
#include "internal/sshcore/server.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/execpty/job.h"
#include "internal/execpty/terminal.h"
#include "internal/hostui/session_services.h"
#include "internal/sshcore/channel_io.h"
#include "testing/processes/processes_posix.h"
#include "testing/sshclient/sshclient.h"

namespace vq::sshcore {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::OpenSshClient;
using testing::Outcome;

// How the OpenSSH client reports a channel the host refused.
constexpr const char* kRefusedChannel =
    "open failed: unknown channel type: only session channels are supported";

// Passes everything on to the connection it wraps.
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override { return inner_->Read(buf, len); }
  Status Write(std::string_view data) override { return inner_->Write(data); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { inner_->SetWriteDeadline(t); }
  void ForceClose() override { inner_->ForceClose(); }

 protected:
  std::shared_ptr<Conn> inner_;
};

// Counts the bytes the server reads off the connection, through its non-blocking
// face as well (so the owner loop carries it). The count is shared, since the
// server's threads may still read while the test's body has ended.
class CountingConn final : public ForwardingConn, NonBlockingConn {
 public:
  CountingConn(std::shared_ptr<Conn> inner, std::shared_ptr<std::atomic<std::size_t>> read)
      : ForwardingConn(std::move(inner)), read_(std::move(read)) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    auto n = inner_->Read(buf, len);
    if (n) *read_ += *n;
    return n;
  }
  NonBlockingConn* NonBlocking() override { return inner_->NonBlocking() ? this : nullptr; }
  int Descriptor() const override { return inner_->NonBlocking()->Descriptor(); }
  Result<TryStep> TryRead(char* buf, std::size_t len) override {
    auto r = inner_->NonBlocking()->TryRead(buf, len);
    if (r) *read_ += r->n;
    return r;
  }
  Result<TryStep> TryWrite(std::string_view data) override {
    return inner_->NonBlocking()->TryWrite(data);
  }
  Result<TryStep> TryFlush() override { return inner_->NonBlocking()->TryFlush(); }
  Result<TryStep> TryCloseWrite() override { return inner_->NonBlocking()->TryCloseWrite(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> read_;
};

// A connection whose cut takes a while to take hold, as a tunnel's may: whatever the
// server sends in that time still reaches the operator. Its non-blocking face is
// the inner connection's.
class SlowCutConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  void ForceClose() override {
    std::this_thread::sleep_for(150ms);
    inner_->ForceClose();
  }
  NonBlockingConn* NonBlocking() override { return inner_->NonBlocking(); }
};

// Holds back everything the server sends until opened, as a stalled relay would:
// the server's socket fills and libssh keeps the rest in its own buffer.
class StalledConn final : public ForwardingConn {
 public:
  StalledConn(std::shared_ptr<Conn> inner, std::shared_ptr<std::atomic<bool>> open)
      : ForwardingConn(std::move(inner)), open_(std::move(open)) {}
  Status Write(std::string_view data) override {
    while (!*open_) std::this_thread::sleep_for(2ms);
    return inner_->Write(data);
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex::Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Runs "exec" commands with /bin/sh, streaming the channel to the child's pipes,
// and kills the child when the connection's context fires.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = HostKey::Generate();
    ASSERT_TRUE(key) << key.error().message();
    host_key_ = *key;
    auto client = OpenSshClient::Create(host_key_->PublicBlob());
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  void TearDown() override {
    cancel_();
    listener_.reset();
    if (terminal_) terminal_->Close();
  }

  ServeOptions options() {
    ServeOptions o;
    o.host_key = host_key_;
    o.operator_key = client_->OperatorKey().public_blob;
    // The host's own services, as a session serves them; a test may put its own
    // command runner in place of the real one.
    auto services = hostui::NewSessionServices(terminal_, screenshots_, home_dir_);
    if (run_command_) services.run_command = run_command_;
    o.services = std::make_shared<const SessionServices>(std::move(services));
    o.timings = timings_;
    o.on_connected = [this] { connected_++; };
    o.on_disconnected = [this] { disconnected_++; };
    return o;
  }

  void startServer() {
    auto l = LoopbackListener::Start([this](std::shared_ptr<Conn> conn) {
      if (wrap_conn_) conn = wrap_conn_(std::move(conn));
      if (slow_cut_) conn = std::make_shared<SlowCutConn>(std::move(conn));
      ServeOneSSHConn(ctx_, std::move(conn), options());
      returned_++;
    });
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  // Waits until `pred` holds, at most `limit`.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  Outcome ssh(const std::vector<std::string>& remote, OpenSshClient::RunOptions o = {}) {
    auto r = client_->Ssh(listener_->Port(), remote, std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Outcome{};
  }

  std::shared_ptr<HostKey> host_key_;
  std::unique_ptr<OpenSshClient> client_;
  CommandRunner run_command_;
  std::string home_dir_ = env::UserHomeDir().value_or(std::string());
  std::shared_ptr<screenshot::Service> screenshots_;
  std::shared_ptr<execpty::Terminal> terminal_;
  ServerTimings timings_;
  // Applied to every accepted connection before it is served; may be empty.
  std::function<std::shared_ptr<Conn>(std::shared_ptr<Conn>)> wrap_conn_;
  // Serves every connection accepted from now on as a SlowCutConn.
  std::atomic<bool> slow_cut_{false};
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<LoopbackListener> listener_;
  std::atomic<int> connected_{0};
  std::atomic<int> disconnected_{0};
  std::atomic<int> returned_{0};

 public:
  ServerTest() {
    auto [c, cancel] = WithCancel(Context());
    ctx_ = c;
    cancel_ = cancel;
  }
};

TEST_F(ServerTest, OperatorLogsInAndCallbacksRunOnceEach) {
  startServer();
  Outcome o = ssh({"echo", "hello"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "hello\n");
  ASSERT_TRUE(eventually([&] { return returned_ == 1; }));
  EXPECT_EQ(connected_, 1);
  EXPECT_EQ(disconnected_, 1);
}

TEST_F(ServerTest, WrongUserOrWrongKeyIsRefusedWithoutCallbacks) {
  startServer();
  auto other = client_->GenerateKey("other");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> ids;
  } cases[] = {
      {"other user, operator key", "root", {}},
      {"operator user, other key", "quillan", {other->path}},
  };
  for (const auto& c : cases) {
    OpenSshClient::RunOptions o;
    o.user = c.user;
    o.identities = c.ids;
    Outcome out = ssh({"echo", "in"}, o);
    EXPECT_EQ(out.exit_code, 255) << c.name;
    EXPECT_EQ(out.out, "") << c.name;
  }
  ASSERT_TRUE(eventually([&] { return returned_ == 2; }));
  EXPECT_EQ(connected_, 0);
  EXPECT_EQ(disconnected_, 0);
}

TEST_F(ServerTest, TwoFailedAttemptsEndTheConnectionOneDoesNot) {
  startServer();
  auto k1 = client_->GenerateKey("wrong1");
  auto k2 = client_->GenerateKey("wrong2");
  ASSERT_TRUE(k1 && k2);
  const std::string& good = client_->OperatorKey().path;

  OpenSshClient::RunOptions one_wrong;
  one_wrong.identities = {k1->path, good};
  EXPECT_EQ(ssh({"echo", "in"}, one_wrong).out, "in\n");

  // The operator key, third in line, is never tried.
  OpenSshClient::RunOptions two_wrong;
  two_wrong.identities = {k1->path, k2->path, good};
  two_wrong.extra_args = {"-v"};
  Outcome o = ssh({"echo", "in"}, two_wrong);
  EXPECT_EQ(o.exit_code, 255);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.find("Offering public key: " + good), std::string::npos) << o.err;
  ASSERT_TRUE(eventually([&] { return returned_ == 2; }));
  EXPECT_EQ(connected_, 1);
}

// Connects and sends a banner, then nothing: the key exchange never completes.
int stallInTheHandshake(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const char banner[] = "SSH-2.0-Stalled\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(fd, banner, sizeof banner - 1) != static_cast<ssize_t>(sizeof banner - 1)) {
    ADD_FAILURE() << "connect and banner: " << std::strerror(errno);
  }
  return fd;
}

// Whether the server closes its side within `limit`: reads drain its banner and
// KEXINIT, then end. Closes fd.
bool serverCloses(int fd, std::chrono::seconds limit) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  bool closed = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!closed && std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 100) > 0) closed = ::read(fd, buf, sizeof buf) <= 0;
  }
  ::close(fd);
  return closed;
}

TEST_F(ServerTest, UnfinishedHandshakeIsCutAtTheDeadline) {
  timings_.handshake = 300ms;
  startServer();
  EXPECT_TRUE(serverCloses(stallInTheHandshake(listener_->Port()), 10s));
  ASSERT_TRUE(eventually([&] { return returned_ == 1; }));
  EXPECT_EQ(connected_, 0);
  EXPECT_EQ(disconnected_, 0);
}

TEST_F(ServerTest, CancellingDuringTheHandshakeEndsItAtOnce) {
  timings_.handshake = 60s;  // far beyond the bounds below
  startServer();
  int fd = stallInTheHandshake(listener_->Port());
  // The server has answered: its owner loop is waiting in the key exchange.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  cancel_();
  EXPECT_TRUE(serverCloses(fd, 10s));
  ASSERT_TRUE(eventually([&] { return returned_ == 1; }));
  EXPECT_EQ(connected_, 0);
}

TEST_F(ServerTest, CommandExitStatusStreamsAndInput) {
  startServer();
  EXPECT_EQ(ssh({"exit 7"}).exit_code, 7);

  OpenSshClient::RunOptions o;
  o.stdin_data = "from the operator\n";
  Outcome r = ssh({"cat; echo oops >&2"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "from the operator\n");
  EXPECT_EQ(r.err, "oops\n");

  // A shell killed by a signal reports -1, which travels as 4294967295; OpenSSH
  // shows its low byte.
  EXPECT_EQ(ssh({"kill -9 $$"}).exit_code, 255);
}

TEST_F(ServerTest, BulkOutputAndInputPassWholeThroughFlowControl) {
  startServer();
  // Far more than the peer's window, the per-turn share and the queues.
  constexpr std::size_t kBytes = 24 << 20;
  OpenSshClient::RunOptions out;
  out.stdout_file = client_->Dir() + "/out.bin";
  Outcome o = ssh({"head -c " + std::to_string(kBytes) + " /dev/zero"}, out);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  auto got = testing::ReadFile(out.stdout_file);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kBytes);

  OpenSshClient::RunOptions in;
  in.stdin_data = std::string(kBytes, 'i');
  Outcome i = ssh({"wc -c"}, in);
  EXPECT_EQ(i.exit_code, 0) << i.err;
  EXPECT_EQ(std::stoul(i.out), kBytes);
}

// With a cipher that has no tag of its own, every packet carries an HMAC under keys
// that change at each rekey: a MAC computed from the wrong or stale key on either
// side ends the connection with a MAC error, so the bytes echoed back whole after
// several rekeys show that both directions are keyed anew each time.
TEST_F(ServerTest, HmacsHoldBothWaysAcrossRekeys) {
  startServer();
  constexpr std::size_t kBytes = 6 << 20;
  auto sent = SecureRandomBytes(kBytes);
  ASSERT_TRUE(sent);
  for (const char* mac :
       {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512-etm@openssh.com"}) {
    SCOPED_TRACE(mac);
    OpenSshClient::RunOptions o;
    o.extra_args = {"-v", "-c", "aes128-ctr", "-m", mac, "-o", "RekeyLimit=1M"};
    o.stdin_data = *sent;
    o.stdout_file = client_->Dir() + "/echo.bin";
    o.timeout = 120s;
    Outcome r = ssh({"cat"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    EXPECT_NE(r.err.find(std::string("cipher: aes128-ctr MAC: ") + mac), std::string::npos);
    // The first key exchange and at least one rekey each way.
    std::size_t newkeys = 0;
    for (auto at = r.err.find("SSH2_MSG_NEWKEYS received"); at != std::string::npos;
         at = r.err.find("SSH2_MSG_NEWKEYS received", at + 1)) {
      newkeys++;
    }
    EXPECT_GE(newkeys, 3u);
    auto got = testing::ReadFile(o.stdout_file);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kBytes);
    EXPECT_EQ(sha256Hex(*got), sha256Hex(*sent));
  }
}

TEST_F(ServerTest, ACommandEndingWhileTheConnectionIsBackedUpStillClosesItsChannel) {
  // The command's output fills the socket and libssh's buffer behind it before the
  // channel's end is queued, so the close is written while nothing can go out.
  auto open = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> ended{false};
  wrap_conn_ = [open](std::shared_ptr<Conn> c) -> std::shared_ptr<Conn> {
    return std::make_shared<StalledConn>(std::move(c), open);
  };
  constexpr std::size_t kBytes = 1 << 20;  // more than a socket holds, within the window
  // Rides along with every copy of the command runner. The channel's worker lets go of
  // its copy once the runner has returned and it has queued the exit status and the
  // close: then, and not before, the connection may move again.
  auto runner_copy = std::make_shared<int>(0);
  std::atomic<long> copies_while_running{0};
  run_command_ = [&, runner_copy](const Context&, std::string_view, const ChannelReader&,
                                  const ChannelWriter& out, const ChannelWriter&) -> std::int64_t {
    *open = false;
    copies_while_running = runner_copy.use_count();
    if (!out(std::string(kBytes, 'o'))) return 1;
    ended = true;
    return 0;
  };
  startServer();
  std::atomic<bool> queued{false};
  std::thread opener([&] {
    queued = eventually(
        [&] { return ended.load() && runner_copy.use_count() < copies_while_running.load(); }, 30s);
    *open = true;
  });
  OpenSshClient::RunOptions o;
  o.timeout = 30s;
  Outcome r = ssh({"write and end"}, o);
  opener.join();
  EXPECT_TRUE(queued) << "the channel's end was never queued";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), kBytes);
}

TEST_F(ServerTest, InputToASlowReaderWaitsInThePeersWindowNotOnTheHost) {
  // The reader takes 64 KiB a millisecond at most, slower than the link, and is
  // always a little behind; the connection is libssh's transport. What the server has read off
  // the connection but the command has not taken yet bounds what the host holds for the channel
  // (libssh's and the channel's buffers), and the channel's buffer keeps no more memory than a
  // few windows' worth.
  constexpr std::size_t kBytes = std::size_t{128} << 20;
  constexpr std::size_t kGapBound = std::size_t{16} << 20;
  constexpr std::size_t kBufferBound = std::size_t{6} << 20;
  auto server_read = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> peak_gap{0};
  std::atomic<std::size_t> peak_buffer{0};
  wrap_conn_ = [server_read](std::shared_ptr<Conn> c) -> std::shared_ptr<Conn> {
    return std::make_shared<CountingConn>(std::move(c), server_read);
  };
  run_command_ = [&](const Context& c, std::string_view, const ChannelReader& in,
                     const ChannelWriter& out, const ChannelWriter&) -> std::int64_t {
    std::vector<char> buf(64 << 10);
    std::size_t consumed = 0;
    for (;;) {
      auto n = in(c, buf.data(), buf.size());
      if (!n) break;
      consumed += *n;
      std::size_t gap = server_read->load() - std::min(server_read->load(), consumed);
      if (gap > peak_gap) peak_gap = gap;
      std::size_t buffer = ChannelIO::AllInput().allocated;
      if (buffer > peak_buffer) peak_buffer = buffer;
      std::this_thread::sleep_for(1ms);
    }
    return out("consumed " + std::to_string(consumed) + "\n") ? 0 : 1;
  };
  startServer();
  OpenSshClient::RunOptions o;
  o.stdin_data = std::string(kBytes, 'u');
  o.timeout = 120s;
  Outcome r = ssh({"slow reader"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "consumed " + std::to_string(kBytes) + "\n");
  EXPECT_LT(peak_gap.load(), kGapBound);
  EXPECT_LT(peak_buffer.load(), kBufferBound);
}

TEST_F(ServerTest, ExecCommandLengthLimit) {
  startServer();
  // ssh joins its arguments with blanks; keep each argument below the kernel's
  // per-argument limit.
  auto command = [](std::size_t total) {
    std::vector<std::string> args = {"echo", "ran", "#"};
    std::size_t len = 4 + 1 + 3 + 1 + 1;
    while (len < total) {
      std::size_t n = std::min<std::size_t>(60000, total - len - 1);
      args.emplace_back(n, 'x');
      len += 1 + n;
    }
    return args;
  };
  Outcome ok = ssh(command(kMaxExecCommand));
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ran\n");
  Outcome refused = ssh(command(kMaxExecCommand + 1));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("exec request failed"), std::string::npos) << refused.err;
}

TEST_F(ServerTest, KeepaliveEnvironmentAndForwardingAreRefusedWhileTheConnectionLives) {
  startServer();
  // Keepalives that want a reply get one (a failure), so the client stays.
  OpenSshClient::RunOptions alive;
  alive.extra_args = {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"};
  Outcome a = ssh({"sleep 2.5; echo still here"}, alive);
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, "still here\n");

  OpenSshClient::RunOptions env;
  env.extra_args = {"-o", "SendEnv=VQ_SENT_VAR"};
  env.env = {"VQ_SENT_VAR=leaked"};
  EXPECT_EQ(ssh({"echo \"[$VQ_SENT_VAR]\""}, env).out, "[]\n");

  // A remote forward is a global request that is refused.
  OpenSshClient::RunOptions remote;
  remote.extra_args = {"-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"};
  Outcome r = ssh({"echo", "ran"}, remote);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("remote port forwarding failed"), std::string::npos) << r.err;

  // -W opens a direct-tcpip channel: refused as an unknown channel type (3).
  OpenSshClient::RunOptions stdio;
  stdio.extra_args = {"-W", "127.0.0.1:9"};
  Outcome w = ssh({}, stdio);
  EXPECT_EQ(w.exit_code, 255);
  EXPECT_NE(w.err.find(kRefusedChannel), std::string::npos) << w.err;
}

// A raw client that sends any global request or opens any channel: Debian's
// paramiko. Each argument is NAME:reply (prints "NAME success", "NAME failure" or,
// for a success that carries data, "NAME success with N bytes"), NAME:quiet (wants
// no reply), NAME:flood (2000 of them without a reply, each with a 30 kB address
// for the port-forwarding pair, a 30 kB longer name for any other) or NAME:open
// (opens a channel of that type, prints "NAME refused CODE TEXT" or "NAME opened").
// Then it runs a command, which shows that the connection lives on and that every
// request before it has been handled, and prints how many replies to global
// requests came in all.
constexpr const char* kRawClient = R"(
import socket, sys, paramiko
from paramiko.common import MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE, MSG_CHANNEL_OPEN_FAILURE
replies, refusal = 0, None
def counting(parse):
    def counted(self, m):
        global replies
        replies += 1
        return parse(self, m)
    return counted
def refused(parse):
    # paramiko's exception has its own text for the code, not the server's
    def keep(self, m):
        global refusal
        copy = paramiko.Message(m.asbytes())
        copy.get_int()
        refusal = (copy.get_int(), copy.get_text())
        return parse(self, m)
    return keep
table = paramiko.Transport._handler_table
for t in (MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE):
    table[t] = counting(table[t])
table[MSG_CHANNEL_OPEN_FAILURE] = refused(table[MSG_CHANNEL_OPEN_FAILURE])
port, key_path = int(sys.argv[1]), sys.argv[2]
t = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
t.start_client(timeout=10)
t.auth_publickey("quillan", paramiko.Ed25519Key.from_private_key_file(key_path))
for arg in sys.argv[3:]:
    name, mode = arg.rsplit(":", 1)
    forward = "tcpip-forward" in name
    data = ("127.0.0.1", 0) if forward else None
    if mode == "reply":
        r = t.global_request(name, data, wait=True)
        extra = len(r.get_remainder()) if r is not None else 0
        print(name, "failure" if r is None else "success with %d bytes" % extra if extra else
              "success", flush=True)
    elif mode == "flood":
        for _ in range(2000):
            if forward:
                t.global_request(name, ("a" * 30000, 0), wait=False)
            else:
                t.global_request(name + "a" * 30000, None, wait=False)
    elif mode == "open":
        try:
            t.open_channel(name, ("127.0.0.1", 9), ("127.0.0.1", 40000), timeout=10).close()
            print(name, "opened", flush=True)
        except paramiko.ChannelException:
            print(name, "refused", *refusal, flush=True)
    else:
        t.global_request(name, data, wait=False)
ch = t.open_session()
ch.exec_command("echo alive")
print(ch.makefile().read().decode().strip(), flush=True)
print("replies", replies, flush=True)
t.close()
)";

// The resident memory of this process, which runs the server.
std::size_t residentBytes() {
  auto status = testing::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status->substr(at + 6)) * 1024;
}

// Runs a paramiko client script with these arguments against the server on `port`.
Outcome runPython(const OpenSshClient& client, int port, const char* source,
                  const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
  std::string script = client.Dir() + "/raw_client.py";
  EXPECT_TRUE(testing::WriteFile(script, source));
  testing::Process::Spec spec;
  // Debian's interpreter, which has paramiko, whatever else is first on PATH.
  spec.argv = {"/usr/bin/python3", script, std::to_string(port), client.OperatorKey().path};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = testing::RunProgram(spec, "", timeout);
  if (!r) return {-1, "", r.error().message()};
  return {r->exit_code, r->out, r->err};
}

// Runs kRawClient with these arguments against the server on `port`.
Outcome runRawClient(const OpenSshClient& client, int port, const std::vector<std::string>& args) {
  return runPython(client, port, kRawClient, args);
}

TEST_F(ServerTest, GlobalRequestsOfEveryTypeAreAnsweredAndCostNoMemory) {
  startServer();
  std::size_t before = residentBytes();
  Outcome r = runRawClient(*client_, listener_->Port(),
                           {
                               "keepalive@velmoro-quist:reply",
                               "keepalive@openssh.com:reply",
                               "tcpip-forward:reply",
                               "cancel-tcpip-forward:reply",
                               "streamlocal-forward@openssh.com:reply",
                               "no-more-sessions@openssh.com:reply",
                               "keepalive@velmoro-quist.example:reply",
                               "Keepalive@velmoro-quist:reply",
                               // No reply for these: a stray one would show in the count.
                               "keepalive@velmoro-quist:quiet",
                               "keepalive@openssh.com:quiet",
                               "tcpip-forward:quiet",
                               "unknown@example.org:quiet",
                               "tcpip-forward:flood",
                               "cancel-tcpip-forward:flood",
                               "unknown@example.org:flood",
                           });
  std::size_t after = residentBytes();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the operator's keepalive succeeds, without data.
  EXPECT_EQ(r.out,
            "keepalive@velmoro-quist success\n"
            "keepalive@openssh.com failure\n"
            "tcpip-forward failure\n"
            "cancel-tcpip-forward failure\n"
            "streamlocal-forward@openssh.com failure\n"
            "no-more-sessions@openssh.com failure\n"
            "keepalive@velmoro-quist.example failure\n"
            "Keepalive@velmoro-quist failure\n"
            "alive\n"
            "replies 8\n")
      << r.err;
  // 6000 refused requests carried 180 MB of addresses and names: none of it stays.
  // (AddressSanitizer keeps freed memory in quarantine; its leak check at exit
  // stands in for this one there.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(after, before + (std::size_t{16} << 20)) << before << " -> " << after;
#else
  (void)before;
  (void)after;
#endif
}

TEST_F(ServerTest, ChannelsOfEveryOtherTypeAreRefusedAsUnknownAndTheConnectionGoesOn) {
  startServer();
  Outcome r = runRawClient(*client_, listener_->Port(),
                           {
                               "direct-tcpip:open",
                               "forwarded-tcpip:open",
                               "x11:open",
                               "auth-agent@openssh.com:open",
                               "direct-streamlocal@openssh.com:open",
                               "unknown@example.org:open",
                           });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "direct-tcpip refused 3 only session channels are supported\n"
            "forwarded-tcpip refused 3 only session channels are supported\n"
            "x11 refused 3 only session channels are supported\n"
            "auth-agent@openssh.com refused 3 only session channels are supported\n"
            "direct-streamlocal@openssh.com refused 3 only session channels are supported\n"
            "unknown@example.org refused 3 only session channels are supported\n"
            "alive\n"
            "replies 0\n")
      << r.err;
}

// A client that ignores the host's window: it opens CHANNELS sessions, each running
// a command that reads nothing, and sends BYTES of channel data to each in packets
// of 32 KiB at most, without waiting for window adjustments (the first window is
// smaller than one such packet). Then a keepalive with a reply shows whether the
// connection took all of it: "alive", else "ended"; with "quiet" as well, it sends
// nothing more and waits 10 s for the connection's end instead. A disconnect that
// reached it prints "disconnected CODE TEXT".
constexpr const char* kWindowOverrunClient = R"(
import socket, sys, paramiko
from paramiko.common import cMSG_CHANNEL_DATA
disconnect = None
parse = paramiko.Transport._parse_disconnect
def keep(self, m):
    global disconnect
    copy = paramiko.Message(m.asbytes())
    disconnect = (copy.get_int(), copy.get_text())
    return parse(self, m)
paramiko.Transport._parse_disconnect = keep
port, key_path, channels, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
quiet = sys.argv[5:] == ["quiet"]
t = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
t.start_client(timeout=10)
t.auth_publickey("quillan", paramiko.Ed25519Key.from_private_key_file(key_path))
chans = []
for _ in range(channels):
    ch = t.open_session()
    ch.exec_command("exec sleep 300")
    chans.append(ch)
chunk = b"x" * 32768
sent, alive = 0, False
try:
    for ch in chans:
        left = size
        while left > 0:
            if not t.is_active():
                raise EOFError()
            m = paramiko.Message()
            m.add_byte(cMSG_CHANNEL_DATA)
            m.add_int(ch.remote_chanid)
            m.add_string(chunk[:left])
            t._send_user_message(m)
            sent += min(left, len(chunk))
            left -= min(left, len(chunk))
    if quiet:
        t.join(10)
        alive = t.is_active()
    else:
        alive = t.global_request("keepalive@velmoro-quist", wait=True) is not None
except (EOFError, OSError, paramiko.SSHException):
    pass
t.join(10)
print("sent", sent, file=sys.stderr, flush=True)
print("alive" if alive else "ended", flush=True)
if disconnect is not None:
    print("disconnected", *disconnect, flush=True)
t.close()
)";

// The peak resident memory of this process since the last resetPeakResident().
std::size_t peakResidentBytes() {
  auto status = testing::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status->substr(at + 6)) * 1024;
}
void resetPeakResident() { EXPECT_TRUE(testing::WriteFile("/proc/self/clear_refs", "5")); }

TEST_F(ServerTest, DataBeyondTheWindowEndsTheConnectionBeforeTheHostGrows) {
  startServer();
  constexpr std::size_t kMB = 1 << 20;
  struct Case {
    const char* name;
    int channels;
    std::size_t bytes;  // per channel
    bool quiet;
  } cases[] = {
      {"one packet", 1, 32768, true},
      {"one channel", 1, 200 * kMB, false},
      {"four channels", 4, 150 * kMB, false},
  };
  int served = 0;
  for (const Case& c : cases) {
    resetPeakResident();
    std::size_t before = peakResidentBytes();
    Outcome r = runPython(
        *client_, listener_->Port(), kWindowOverrunClient,
        {std::to_string(c.channels), std::to_string(c.bytes), c.quiet ? "quiet" : "flood"}, 240s);
    ASSERT_TRUE(eventually([&] { return returned_ == served + 1; })) << c.name;
    ++served;
    std::size_t peak = peakResidentBytes();
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.rfind("ended\n", 0), 0u) << c.name << ": " << r.out << r.err;
    if (c.quiet) {
      // With nothing more in flight, the host's reason reaches the client: a
      // protocol error (2). (A flood's disconnect may be lost: a connection closed
      // with input unread is reset, and what it still had to send goes with it.)
      EXPECT_EQ(r.out.rfind("ended\ndisconnected 2 channel ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(": peer ignored channel window\n"), std::string::npos) << r.out;
    }
    // The host took in at most a window and a socket read per channel.
    EXPECT_LT(peak, before + 32 * kMB) << c.name << ": " << before << " -> " << peak;
  }
}

// A client that opens as many session channels as it may (CAP), starts a command
// that runs on in the first, and prints each further open's outcome: one more open,
// the same once the command's channel is closed, and once an idle channel is closed,
// where a command then shows that the connection lives on.
constexpr const char* kSessionCapClient = R"(
import socket, sys, paramiko
from paramiko.common import MSG_CHANNEL_OPEN_FAILURE
refusal = None
def refused(parse):
    # paramiko's exception has its own text for the code, not the server's
    def keep(self, m):
        global refusal
        copy = paramiko.Message(m.asbytes())
        copy.get_int()
        refusal = (copy.get_int(), copy.get_text())
        return parse(self, m)
    return keep
table = paramiko.Transport._handler_table
table[MSG_CHANNEL_OPEN_FAILURE] = refused(table[MSG_CHANNEL_OPEN_FAILURE])
port, key_path, cap = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
t = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
t.start_client(timeout=10)
t.auth_publickey("quillan", paramiko.Ed25519Key.from_private_key_file(key_path))
def open_one():
    try:
        ch = t.open_session(timeout=10)
        print("opened", flush=True)
        return ch
    except paramiko.ChannelException:
        print("refused", *refusal, flush=True)
        return None
chans = [t.open_session(timeout=10) for _ in range(cap)]
chans[0].exec_command("exec sleep 300")
open_one()
chans[0].close()
open_one()
chans[-1].close()
ch = open_one()
ch.exec_command("echo alive")
print(ch.makefile().read().decode().strip(), flush=True)
t.close()
)";

TEST_F(ServerTest, SessionChannelsBeyondTheCapAreRefusedWhileTheirPlacesAreHeld) {
  startServer();
  Outcome r = runPython(*client_, listener_->Port(), kSessionCapClient,
                        {std::to_string(kMaxSessionChannels)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "refused 4 too many session channels\n"
            "refused 4 too many session channels\n"
            "opened\n"
            "alive\n")
      << r.err;
}

TEST_F(ServerTest, AnOpenSshClientSharingAConnectionHearsOfTheCapAndOpensAConnectionOfItsOwn) {
  startServer();
  OpenSshClient::RunOptions shared;
  shared.extra_args = {"-o", "ControlPath=" + client_->Dir() + "/mux",
                       "-o", "ControlMaster=auto",
                       "-o", "ControlPersist=no"};
  // The first client makes the connection; every other one opens its session in it.
  std::vector<std::unique_ptr<testing::Process>> running;
  for (int i = 0; i < kMaxSessionChannels; ++i) {
    auto p = client_->StartSsh(listener_->Port(), {"echo started; exec sleep 60"}, shared);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->WaitForStdout("started\n", 10s)) << i << ": " << (*p)->Stderr();
    running.push_back(std::move(*p));
  }
  EXPECT_EQ(connected_, 1);
  // The connection's owner logs the host's reason; the client that asked for the
  // session is told it was refused and makes a connection of its own.
  Outcome beyond = ssh({"echo", "in"}, shared);
  EXPECT_EQ(beyond.exit_code, 0) << beyond.err;
  EXPECT_EQ(beyond.out, "in\n");
  EXPECT_NE(beyond.err.find("session request failed: Session open refused by peer"),
            std::string::npos)
      << beyond.err;
  EXPECT_TRUE(
      running[0]->WaitForStderr("open failed: resource shortage: too many session channels", 10s))
      << running[0]->Stderr();
  EXPECT_EQ(connected_, 2);
  for (auto& p : running) p->Kill(SIGTERM);
}

TEST_F(ServerTest, LocalForwardIsRefusedAndTheSessionGoesOn) {
  startServer();
  // The client's -L listens on a socket file of its own: no port to pick, and none
  // that another test could take in between.
  const std::string local = client_->Dir() + "/forward.sock";

  OpenSshClient::RunOptions o;
  o.extra_args = {"-L", local + ":127.0.0.1:9"};
  auto p = client_->StartSsh(listener_->Port(), {"echo ready; cat"}, o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WaitForStdout("ready\n", 10s)) << (*p)->Stderr();

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(local.size(), sizeof addr.sun_path) << local;
  std::memcpy(addr.sun_path, local.c_str(), local.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  ASSERT_TRUE((*p)->WaitForStderr(kRefusedChannel, 10s)) << (*p)->Stderr();
  ::close(fd);

  ASSERT_TRUE((*p)->WriteStdin("after the refusal\n"));
  (*p)->CloseStdin();
  auto code = (*p)->Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ((*p)->Stdout(), "ready\nafter the refusal\n");
}

TEST_F(ServerTest, CancellingTheSessionCutsAConnectedOperatorAtOnce) {
  // The command ends when the cancellation reaches it, but its exit status must not
  // get out before the cut, however long the cut takes.
  slow_cut_ = true;
  startServer();
  auto p = client_->StartSsh(listener_->Port(), {"echo started; sleep 60"}, {});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WaitForStdout("started\n", 10s)) << (*p)->Stderr();
  EXPECT_EQ(connected_, 1);
  EXPECT_EQ(disconnected_, 0);
  cancel_();
  auto code = (*p)->Wait(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 255);
  // A cut, not the killed command's status (-1, which OpenSSH shows as 255 too).
  EXPECT_NE((*p)->Stderr().find("closed by remote host"), std::string::npos) << (*p)->Stderr();
  ASSERT_TRUE(eventually([&] { return returned_ == 1; }, 5s));
  EXPECT_EQ(disconnected_, 1);
}

// A libssh client for what OpenSSH's client cannot be made to send (window-change
// on a command channel, signals).
class LibsshClient {
 public:
  LibsshClient(int port, const std::string& key_path) {
    s_ = ssh_new();
    unsigned int p = static_cast<unsigned int>(port);
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s_, SSH_OPTIONS_USER, kOperatorUser);
    bool no = false;
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ok_ = ssh_connect(s_) == SSH_OK;
    ssh_key key = nullptr;
    ok_ = ok_ &&
          ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK;
    ok_ = ok_ && ssh_userauth_publickey(s_, nullptr, key) == SSH_AUTH_SUCCESS;
    ssh_key_free(key);
  }
  ~LibsshClient() {
    if (ch_ != nullptr) ssh_channel_free(ch_);
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  bool ok() const { return ok_; }
  bool Exec(const std::string& command) {
    ch_ = ssh_channel_new(s_);
    return ssh_channel_open_session(ch_) == SSH_OK &&
           ssh_channel_request_exec(ch_, command.c_str()) == SSH_OK;
  }
  ssh_channel channel() { return ch_; }
  ssh_session session() { return s_; }
  // Everything the command writes to stdout, then its exit status.
  std::pair<std::string, int> Finish() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = ssh_channel_read_timeout(ch_, buf, sizeof buf, 0, 10000)) > 0) out.append(buf, n);
    return {out, ssh_channel_get_exit_status(ch_)};
  }

 private:
  ssh_session s_;
  ssh_channel ch_ = nullptr;
  bool ok_ = false;
};

TEST_F(ServerTest, ScreenshotSubsystemSendsTheLineThenExactlyItsBytes) {
  screenshot::ServiceOptions so;
  so.capture = [](const Context&, const proto::ScreenshotRequest&) -> Result<screenshot::Image> {
    screenshot::Image img(64, 48);
    for (std::size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
    return img;
  };
  screenshots_ = screenshot::NewService(nullptr, so);
  startServer();
  OpenSshClient::RunOptions o;
  o.extra_args = {"-s"};
  o.stdin_data = "{\"format\":\"png\",\"max_width\":32}\n";
  Outcome r = ssh({"velmoro-quist-screenshot-v1"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto line = nlohmann::json::parse(r.out.substr(0, nl));
  EXPECT_EQ(line["ok"], true);
  EXPECT_EQ(line["width"], 32);
  EXPECT_EQ(line["height"], 24);
  std::string image = r.out.substr(nl + 1);
  EXPECT_EQ(line["bytes"].get<std::size_t>(), image.size());
  EXPECT_EQ(line["sha256"], sha256Hex(image));
  EXPECT_EQ(image.substr(1, 3), "PNG");
}

TEST_F(ServerTest, SubsystemsWithoutTheirServiceOrUnknownAreRefused) {
  startServer();
  for (const char* name : {"velmoro-quist-screenshot-v1", "no-such-subsystem"}) {
    OpenSshClient::RunOptions o;
    o.extra_args = {"-s"};
    Outcome r = ssh({name}, o);
    EXPECT_EQ(r.exit_code, 255) << name;
    EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;
  }
}

class ShellTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    execpty::TerminalOptions t;
    t.shell = "/bin/sh";
    t.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb"};
    terminal_ = execpty::NewTerminal(execpty::newKillOnCloseJob(), t);
    startServer();
  }

  std::unique_ptr<testing::Process> shell() {
    OpenSshClient::RunOptions o;
    o.extra_args = {"-tt"};
    auto p = client_->StartSsh(listener_->Port(), {}, o);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(ShellTest, ShellNeedsAPty) {
  OpenSshClient::RunOptions o;
  o.extra_args = {"-T"};
  Outcome r = ssh({}, o);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("shell request failed"), std::string::npos) << r.err;
}

TEST_F(ShellTest, TypedCommandAnswersAndASecondShellIsBusy) {
  auto first = shell();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WriteStdin("echo $((6*7))z\n"));
  ASSERT_TRUE(first->WaitForStdout("42z", 10s)) << first->Stdout() << first->Stderr();

  OpenSshClient::RunOptions o;
  o.extra_args = {"-tt"};
  Outcome second = ssh({}, o);
  EXPECT_EQ(second.exit_code, 6) << second.err;
  EXPECT_NE(second.err.find("interactive_pty_busy"), std::string::npos) << second.err;

  // The first shell is untouched.
  ASSERT_TRUE(first->WriteStdin("echo still-$((1+1))\n"));
  EXPECT_TRUE(first->WaitForStdout("still-2", 10s)) << first->Stdout();
}

TEST_F(ShellTest, EndOfInputEndsTheChannelAndTheNextShellGetsTheHistory) {
  auto first = shell();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WriteStdin("echo mark-$((100+23))\n"));
  ASSERT_TRUE(first->WaitForStdout("mark-123", 10s)) << first->Stdout();
  first->CloseStdin();
  auto code = first->Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << first->Stderr();

  auto next = shell();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->WaitForStdout("mark-123", 10s)) << next->Stdout();
  EXPECT_GT(terminal_->pid(), 0);  // the same shell runs on
}

TEST_F(ShellTest, CancellingWhileTheShellReadsNoInputStillEndsTheConnection) {
  // The cancelled channel's finish (exit status 0, close) must not get out before
  // the cut, however long the cut takes: the operator sees a cut, not a shell that
  // ended.
  slow_cut_ = true;
  auto sh = shell();
  ASSERT_TRUE(sh);
  // A program that never reads its terminal: typed input piles up in front of it.
  ASSERT_TRUE(sh->WriteStdin("stty raw -echo; echo rea''dy; exec sleep 600\n"));
  ASSERT_TRUE(sh->WaitForStdout("ready", 10s)) << sh->Stdout();
  // Far more than the terminal holds: the shell channel's input pump ends up
  // blocked writing to it.
  ASSERT_TRUE(sh->WriteStdin(std::string(512 << 10, 'k')));
  int pid = terminal_->pid();
  ASSERT_TRUE(eventually([&] {
    return execpty::testing::unreadTerminalInput(pid).value_or(0) >= 4000;
  })) << execpty::testing::unreadTerminalInput(pid).value_or(-1);

  cancel_();
  bool returned = eventually([&] { return returned_ == 1; }, 5s);
  if (!returned) terminal_->Close();  // frees the stuck writer, so the test can end
  ASSERT_TRUE(returned);
  EXPECT_EQ(disconnected_, 1);
  auto code = sh->Wait(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 255);
  EXPECT_NE(sh->Stderr().find("closed by remote host"), std::string::npos) << sh->Stderr();
  // The terminal runs on for the next connection's shell.
  EXPECT_EQ(terminal_->pid(), pid);
}

TEST_F(ShellTest, WindowChangeOnACommandChannelResizesTheSharedTerminal) {
  auto sh = shell();
  ASSERT_TRUE(sh);
  ASSERT_TRUE(sh->WriteStdin("stty size\n"));
  // A client without a terminal of its own asks for 0 by 0: 30 by 120.
  ASSERT_TRUE(sh->WaitForStdout("30 120", 10s)) << sh->Stdout();

  LibsshClient lib(listener_->Port(), client_->OperatorKey().path);
  ASSERT_TRUE(lib.ok());
  ASSERT_TRUE(lib.Exec("sleep 1; echo done"));
  ASSERT_EQ(ssh_channel_change_pty_size(lib.channel(), 100, 40), SSH_OK);
  // A signal is refused and changes nothing.
  ssh_channel_request_send_signal(lib.channel(), "TERM");
  auto [out, status] = lib.Finish();
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(status, 0);

  ASSERT_TRUE(sh->WriteStdin("stty size\n"));
  EXPECT_TRUE(sh->WaitForStdout("40 100", 10s)) << sh->Stdout();
}

TEST_F(ServerTest, SftpTransfersAndFileOperationsInTheHomeDirectory) {
  testing::TempDir home("vq-home-");
  home_dir_ = home.path();
  startServer();
  std::string local = client_->Dir();
  auto random = SecureRandomBytes(64 << 20);
  ASSERT_TRUE(random);
  ASSERT_TRUE(testing::WriteFile(local + "/up.bin", *random));
  // Relative paths resolve against the home directory; absolute ones are served too.
  std::string batch = "put " + local + "/up.bin up.bin\n" + "get up.bin " + local + "/down.bin\n" +
                      "mkdir d\n" + "rename up.bin d/moved.bin\n" + "symlink d/moved.bin link\n" +
                      "chmod 600 d/moved.bin\n" + "ls -l d\n" + "rm link\n" + "ls " + home.path() +
                      "\n";
  OpenSshClient::RunOptions o;
  o.timeout = 120s;
  auto r = client_->Sftp(listener_->Port(), batch, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("-rw-------"), std::string::npos) << r->out;
  auto down = testing::ReadFile(local + "/down.bin");
  ASSERT_TRUE(down);
  EXPECT_EQ(sha256Hex(*down), sha256Hex(*random));
  auto moved = testing::ReadFile(home.Join("d/moved.bin"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(sha256Hex(*moved), sha256Hex(*random));
  EXPECT_FALSE(testing::ReadFile(home.Join("link")));
  EXPECT_FALSE(testing::ReadFile(home.Join("up.bin")));
}

TEST_F(ServerTest, SftpChannelReportsExitStatusZeroBeforeItCloses) {
  testing::TempDir home("vq-home-");
  home_dir_ = home.path();
  startServer();
  LibsshClient lib(listener_->Port(), client_->OperatorKey().path);
  ASSERT_TRUE(lib.ok());
  ssh_channel ch = ssh_channel_new(lib.session());
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK);
  // SSH_FXP_INIT version 3, then the end of the client's data.
  const char init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  ASSERT_EQ(ssh_channel_write(ch, init, sizeof init), static_cast<int>(sizeof init));
  ssh_channel_send_eof(ch);
  char buf[4096];
  int n, total = 0;
  while ((n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 10000)) > 0) total += n;
  EXPECT_GT(total, 0);  // the VERSION reply
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
  ssh_channel_free(ch);
}

TEST(ClampDims, KeepsSaneSizesAndReplacesOthers) {
  struct {
    std::uint32_t rows, cols;
    Dims want;
  } cases[] = {
      {24, 80, {24, 80}},   {1, 1, {1, 1}},         {500, 1000, {500, 1000}},
      {0, 5000, {30, 120}}, {501, 1001, {30, 120}}, {0xFFFFFFFF, 0, {30, 120}},
      {40, 0, {40, 120}},   {0, 200, {30, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampDims(c.rows, c.cols), c.want) << c.rows << "x" << c.cols;
  }
}

TEST(HostKey, PublicBlobIsTheEd25519WireForm) {
  auto key = HostKey::Generate();
  ASSERT_TRUE(key);
  const std::string& blob = (*key)->PublicBlob();
  ASSERT_EQ(blob.size(), 51u);
  EXPECT_EQ(blob.substr(0, 15), std::string("\0\0\0\x0bssh-ed25519", 15));
  auto line = AuthorizedKeyLine(blob);
  ASSERT_TRUE(line);
  auto back = ParseAuthorizedKey(*line + " comment\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
  EXPECT_FALSE(ParseAuthorizedKey("ssh-rsa " + line->substr(12)));
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519 not-base64!"));
}

TEST(HostKey, PublicKeyBlobTypeParsesTheWholeKey) {
  auto key = HostKey::Generate();
  ASSERT_TRUE(key);
  const std::string& good = (*key)->PublicBlob();
  auto type = PublicKeyBlobType(good);
  ASSERT_TRUE(type) << type.error().message();
  EXPECT_EQ(*type, "ssh-ed25519");

  std::string short_key = good.substr(0, good.size() - 1);
  std::string bad_length = good;
  bad_length[3] = '\x40';  // the type name would run past the end
  std::string unknown = std::string("\0\0\0\x07ssh-foo", 11) + good.substr(15);
  std::string nul_in_name = std::string("\0\0\0\x0dssh-ed25519\0x", 17) + good.substr(15);
  std::string alias_name = std::string("\0\0\0\x03rsa", 7) + good.substr(15);
  struct Case {
    const char* name;
    std::string blob;
  } cases[] = {
      {"empty", ""},
      {"shorter than a length", std::string("\0\0\0", 3)},
      {"type past the end", bad_length},
      {"unknown type", unknown},
      {"name with a NUL", nul_in_name},
      {"name libssh knows as an alias", alias_name},
      {"key cut short", short_key},
      {"a byte behind the key", good + std::string(1, '\0')},
      {"text, not a blob", "not an ssh key blob at all"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PublicKeyBlobType(c.blob)) << c.name;
  }
}

}  // namespace
}  // namespace vq::sshcore
