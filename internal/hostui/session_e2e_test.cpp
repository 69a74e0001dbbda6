// A whole session: the controller, the test relay with real TLS, a real tunnel and
// the real OpenSSH client logging in as the operator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/hostui/controller.h"
#include "internal/proto/records.h"
#include "testing/controller/controller_testing.h"
#include "testing/controller/operator_testing.h"
#include "testing/processes/processes_posix.h"
#include "testing/relay/relay.h"
#include "testing/sshclient/sshclient.h"

namespace vq::hostui {
namespace {

using namespace std::chrono_literals;
using execpty::testing::reportedPids;
using testrelay::Endpoint;

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest()
      : home_("VELMORO_QUIST_HOST_HOME", tmp_.Join("states").c_str()),
        user_home_("HOME", tmp_.Join("home").c_str()),
        inv_(testing::MakeInvite(relay_.URL(), relay_.Pin(), key_.pub_b64)) {}

  void SetUp() override {
    std::filesystem::create_directory(tmp_.Join("home"));
    key_.WritePrivate(tmp_.Join("operator_key"));
    ASSERT_EQ(::chmod(tmp_.Join("operator_key").c_str(), 0600), 0);
    ControllerOptions o;
    o.timings.teardown_wait = 1s;
    o.timings.session_end_timeout = 1s;
    auto c = NewController(tmp_.Join("states") + "/" + inv_.PeerID, nullptr, nullptr, inv_, o);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    c_ = std::move(*c);
    rec_.Attach(*c_);
    c_->ConsentAndStart();
    ASSERT_TRUE(relay_.WaitEventStreams(1, 10s));
    relay_.PushEvent("ready", "{}");
    ASSERT_TRUE(rec_.WaitState(UIState::waiting));

    // The operator learns the session's host key from the sealed ticket.
    auto op = hostui::testing::OperatorOfFirstStart(relay_, inv_);
    ASSERT_TRUE(op.has_value()) << op.error().message();
    session_id_ = op->session_id;
    client_ = std::move(op->client);
    run_.identities = {tmp_.Join("operator_key")};
    run_.timeout = 20s;
  }

  // Asks for a tunnel as the relay does and gives the port the operator dials.
  int Dial(const std::string& tunnel_id) {
    relay_.PushEvent(
        "dial", R"({"tunnel_id":")" + tunnel_id + R"(","session_id":")" + session_id_ + R"("})");
    auto t = relay_.NextTunnel(10s);
    EXPECT_NE(t, nullptr);
    if (!t) return 0;
    tunnels_.push_back(t);
    return t->ListenLocal();
  }

  testing::TempDir tmp_;
  testing::EnvGuard home_;
  // The user's home, where the terminal, commands and SFTP start.
  testing::EnvGuard user_home_;
  testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  testrelay::Relay relay_;
  testing::SSHKey key_;
  proto::Invitation inv_;
  std::string session_id_;
  std::unique_ptr<vq::testing::OpenSshClient> client_;
  vq::testing::OpenSshClient::RunOptions run_;
  std::vector<std::shared_ptr<testrelay::Tunnel>> tunnels_;
  testing::Recorder rec_;
  std::unique_ptr<Controller> c_;

  // Starts a command and a shell that each stop their job root, ends the session with
  // `end`, and checks that it ends and leaves nothing behind.
  void attackThenEnd(const std::function<void()>& end, bool tells_relay);
};

TEST_F(EndToEndTest, OperatorRunsACommand) {
  auto out = client_->Ssh(Dial("t1"), {"echo hello from $((6*7)); echo oops >&2; exit 3"}, run_);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 3) << out->err;
  EXPECT_EQ(out->out, "hello from 42\n");
  EXPECT_NE(out->err.find("oops"), std::string::npos);
  // The login showed, and its end brought the session back to waiting.
  ASSERT_TRUE(rec_.WaitFor([](const Snapshot& s) {
    return s.State == UIState::waiting && s.StatusLine == "协助者已暂时断开，保持打开可重新连接";
  }));
  auto states = rec_.States();
  EXPECT_NE(std::find(states.begin(), states.end(), UIState::assisting), states.end());
  EXPECT_EQ(c_->Snapshot().ActiveSSH, 0);
}

TEST_F(EndToEndTest, OperatorTransfersFilesInTheUsersHome) {
  const std::string local = tmp_.Join("operator-side.txt");
  std::ofstream(local, std::ios::binary) << "上传的内容\n";
  auto out = client_->Sftp(
      Dial("t1"), "put " + local + " up.txt\nget up.txt " + tmp_.Join("back.txt") + "\n", run_);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // A relative name lands in the user's home, and comes back unchanged.
  std::ifstream up(tmp_.Join("home/up.txt"), std::ios::binary), back(tmp_.Join("back.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(up), {}), "上传的内容\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "上传的内容\n");
}

TEST_F(EndToEndTest, ConnectionsComeAndGoAndAStopCutsTheLiveOne) {
  auto first = client_->StartSsh(Dial("t1"), {"cat"}, run_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(rec_.WaitFor([](const Snapshot& s) { return s.ActiveSSH == 1; }));
  EXPECT_EQ(c_->Snapshot().State, UIState::assisting);
  EXPECT_EQ(c_->Snapshot().StatusLine, "协助者已连接，正在维护电脑");

  auto second = client_->StartSsh(Dial("t2"), {"cat"}, run_);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(rec_.WaitFor([](const Snapshot& s) { return s.ActiveSSH == 2; }));

  // One of two leaves: still assisting.
  (*first)->CloseStdin();
  ASSERT_TRUE((*first)->Wait(10s).has_value());
  ASSERT_TRUE(rec_.WaitFor([](const Snapshot& s) { return s.ActiveSSH == 1; }));
  EXPECT_EQ(c_->Snapshot().State, UIState::assisting);

  // Only when both have ended is the session back to waiting.
  (*second)->CloseStdin();
  ASSERT_TRUE((*second)->Wait(10s).has_value());
  ASSERT_TRUE(rec_.WaitState(UIState::waiting));
  EXPECT_EQ(c_->Snapshot().ActiveSSH, 0);

  // The user's stop cuts a live connection.
  auto third = client_->StartSsh(Dial("t3"), {"cat"}, run_);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE((*third)->WriteStdin("still here\n").has_value());
  ASSERT_TRUE((*third)->WaitForStdout("still here", 10s));
  ASSERT_TRUE(rec_.WaitState(UIState::assisting));
  c_->Stop(false);
  auto code = (*third)->Wait(10s);
  ASSERT_TRUE(code.has_value()) << "the SSH connection outlived the stop";
  EXPECT_NE(*code, 0);
  ASSERT_TRUE(rec_.WaitState(UIState::ended_retryable));
  EXPECT_EQ(c_->Snapshot().ActiveSSH, 0);
  EXPECT_TRUE(relay_.WaitRequests(Endpoint::session_end, 1, 10s));
}

// The process's state letter, or nothing once it is gone (a zombie counts as gone).
bool goneWithin(int pid, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    auto close = line.rfind(')');
    char st = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (st == 'Z' || st == 'X') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A command and a shell that each stop their job root (their parent), with a daemon
// that left the session under it: the user's stop and the relay's end still reach
// their final state (the stop tells the relay), and nothing of either job is left
// within the stop's 2 seconds.
TEST_F(EndToEndTest, JobsThatStopTheirRootsHoldUpNoStop) {
  attackThenEnd([this] { c_->Stop(false); }, true);
}

TEST_F(EndToEndTest, JobsThatStopTheirRootsHoldUpNoRelayEnd) {
  attackThenEnd([this] { relay_.PushEvent("end", R"({"reason":"expired"})"); }, false);
}

void EndToEndTest::attackThenEnd(const std::function<void()>& end, bool tells_relay) {
  // The daemon writes its id into $D/d; then "$PPID $$" (the root, the shell) into
  // $D/p, and the root is stopped.
  auto attack = [](const std::string& dir) {
    return "export D=" + dir +
           "; setsid sh -c 'echo $$ >$D/d.tmp; mv $D/d.tmp $D/d; exec sleep 1000' "
           "</dev/null >/dev/null 2>&1 & while [ ! -e $D/d ]; do sleep 0.01; done; "
           "echo $PPID $$ >$D/p.tmp; mv $D/p.tmp $D/p; kill -STOP $PPID\n";
  };
  std::filesystem::create_directory(tmp_.Join("cmd"));
  std::filesystem::create_directory(tmp_.Join("term"));
  auto command =
      client_->StartSsh(Dial("t1"), {attack(tmp_.Join("cmd")) + "exec sleep 1000"}, run_);
  ASSERT_TRUE(command.has_value()) << command.error().message();
  auto shell_run = run_;
  shell_run.extra_args = {"-tt"};
  auto shell = client_->StartSsh(Dial("t2"), {}, shell_run);
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  ASSERT_TRUE((*shell)->WriteStdin(attack(tmp_.Join("term"))).has_value());
  std::vector<int> pids;
  for (const char* dir : {"cmd", "term"}) {
    for (const char* file : {"/d", "/p"}) {
      for (int p : reportedPids(tmp_.Join(dir) + file)) pids.push_back(p);
    }
  }
  ASSERT_EQ(pids.size(), 6u);
  for (int root : {pids[1], pids[4]}) {
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::ifstream f("/proc/" + std::to_string(root) + "/stat");
      std::string line;
      std::getline(f, line);
      auto close = line.rfind(')');
      if ((close != std::string::npos && line[close + 2] == 'T') ||
          std::chrono::steady_clock::now() > end) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  end();
  bool ended = rec_.WaitState(UIState::ended_retryable, 10s);
  EXPECT_TRUE(ended) << "the end did not finish";
  if (tells_relay) {
    EXPECT_TRUE(relay_.WaitRequests(Endpoint::session_end, 1, 10s));
  }
  for (int pid : pids) {
    bool gone = goneWithin(pid, 2s);
    EXPECT_TRUE(gone) << "process " << pid << " outlived the stop";
    if (!gone) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  }
  if (!ended) {
    // Lets a held teardown end, so the controller can go.
    for (int pid : pids) ::kill(pid, SIGKILL);
  }
}
}  // namespace
}  // namespace vq::hostui
