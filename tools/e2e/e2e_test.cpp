// The whole system on one machine, through the built programs: vq-relay as its
// own process, the host's controller in this process (with scaled timings), and the
// operator tool running the real OpenSSH ssh and sftp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/hostui/controller.h"
#include "internal/proto/crypto.h"
#include "testing/controller/controller_testing.h"
#include "testing/controller/host_under_test.h"
#include "testing/env/env_guard.h"
#include "testing/sshclient/sshclient.h"
#include "tools/e2e/relay_test.h"
#include "tools/e2e/xvfb.h"

namespace vq::e2e {
namespace {

using namespace std::chrono_literals;
using hostui::UIState;
using vq::testing::Process;
using json = nlohmann::json;

std::string Sha256File(const std::string& path) {
  auto data = vq::testing::ReadFile(path);
  return data ? hex::Encode(proto::Sha256(*data)) : "unreadable " + path;
}

class E2ETest : public RelayTest {
 protected:
  E2ETest() : RelayTest("vq-e2e-") {}

  void SetUp() override {
    home_ = dir_.Join("home");
    std::filesystem::create_directories(home_);
    // The host serves SFTP at the user's home and starts the user's shell there.
    home_env_.Set(home_.c_str());
    ASSERT_NO_FATAL_FAILURE(StartRelay(0, 10s));
    ASSERT_NO_FATAL_FAILURE(MintInvitation("端到端测试"));
  }

  void TearDown() override {
    host_.Stop();
    relay_.reset();
  }

  void KillRelay() {
    relay_->Kill(SIGKILL);
    ASSERT_TRUE(relay_->Wait(10s));
  }

  // The host: the invitation the user received, consent given, the session ready.
  void StartHost(hostui::Timings t = {}) {
    hostui::ControllerOptions o;
    o.timings = t;
    ASSERT_NO_FATAL_FAILURE(host_.Start(dir_.Join("op/invite.json"), dir_.Join("state"), o));
    ASSERT_TRUE(host_.WaitState(UIState::waiting, 20s)) << host_.Describe();
  }

  std::string home_;
  vq::testing::EnvGuard home_env_{"HOME"};
  vq::testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  hostui::testing::HostUnderTest host_;
};

std::vector<std::string> Ssh(std::vector<std::string> rest) {
  std::vector<std::string> a = {"ssh", "-F", "none"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

TEST_F(E2ETest, ExecPassesOutputAndExitStatus) {
  StartHost();
  auto out = Operator(Ssh({"--", "echo out $((6*7)); echo err >&2; exit 5"}));
  EXPECT_EQ(out.exit_code, 5) << out.err;
  EXPECT_EQ(out.out, "out 42\n");
  EXPECT_NE(out.err.find("err"), std::string::npos);
  ASSERT_TRUE(host_.WaitState(UIState::waiting));
}

TEST_F(E2ETest, ShellSurvivesDetachAndShowsItsHistory) {
  StartHost();
  auto first = StartOperator(Ssh({"-tt"}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(host_.WaitState(UIState::assisting)) << host_.Describe();
  ASSERT_TRUE(first->WriteStdin("echo marker-$((40+2))\r"));
  ASSERT_TRUE(first->WaitForStdout("marker-42", 20s)) << first->Stdout() << first->Stderr();
  // Detach: the connection goes, the shell stays.
  first->Kill(SIGTERM);
  ASSERT_TRUE(first->Wait(10s));
  ASSERT_TRUE(host_.WaitState(UIState::waiting)) << host_.Describe();

  auto second = StartOperator(Ssh({"-tt"}));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->WaitForStdout("marker-42", 20s)) << second->Stdout() << second->Stderr();
  ASSERT_TRUE(second->WriteStdin("echo again-$((1+1))\r"));
  EXPECT_TRUE(second->WaitForStdout("again-2", 20s)) << second->Stdout();
  second->Kill(SIGTERM);
  ASSERT_TRUE(second->Wait(10s));
}

TEST_F(E2ETest, SftpPutAndGetOf64MiBKeepTheBytes) {
  StartHost();
  std::string src = dir_.Join("upload.bin");
  {
    auto bytes = SecureRandomBytes(64 << 20);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(vq::testing::WriteFile(src, *bytes));
  }
  std::string batch = dir_.Join("batch");
  std::ofstream(batch) << "put " << src << " uploaded.bin\nget uploaded.bin "
                       << dir_.Join("back.bin") << "\n";
  auto out = Operator({"sftp", "-F", "none", "-b", batch});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::string want = Sha256File(src);
  EXPECT_EQ(Sha256File(home_ + "/uploaded.bin"), want);
  EXPECT_EQ(Sha256File(dir_.Join("back.bin")), want);
}

TEST_F(E2ETest, ScreenshotOfTheXServer) {
  Xvfb x;
  ASSERT_TRUE(x.Start()) << "no Xvfb";
  vq::testing::EnvGuard display("DISPLAY", x.Display().c_str());
  StartHost();
  std::string file = dir_.Join("shot.png");
  auto out = Operator({"screenshot", "-F", "none", "--out", file});
  display.Unset();
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("png 1024x768"), std::string::npos) << out.out;
  std::ifstream in(file, std::ios::binary);
  char sig[8] = {};
  in.read(sig, 8);
  EXPECT_EQ(std::string(sig, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(E2ETest, UserStopCutsTheOperatorAndEndsTheSessionAtTheRelay) {
  StartHost();
  auto op = StartOperator(Ssh({"--", "cat"}));
  ASSERT_TRUE(op);
  ASSERT_TRUE(host_.WaitState(UIState::assisting)) << host_.Describe();
  host_->Stop(false);
  auto code = op->Wait(10s);
  ASSERT_TRUE(code) << "the operator's connection was not cut";
  EXPECT_NE(*code, 0);
  ASSERT_TRUE(host_.WaitState(UIState::ended_retryable)) << host_.Describe();
  // The relay got the session end: there is no session for the operator any more.
  auto kh = Operator({"known-hosts"});
  EXPECT_EQ(kh.exit_code, 1);
  EXPECT_NE(kh.err.find("no session is running"), std::string::npos) << kh.err;
}

TEST_F(E2ETest, OperatorEndStopsTheHostSession) {
  StartHost();
  auto end = Operator({"end"});
  ASSERT_EQ(end.exit_code, 0) << end.err;
  ASSERT_TRUE(host_.WaitState(UIState::ended_retryable)) << host_.Describe();
  EXPECT_EQ(host_->Snapshot().DetailLine,
            "协助者已结束本次协助会话，所有连接和终端已关闭。如需重新协助请点击「重新开始」，或"
            "关闭窗口并删除本程序。");
}

// What the operator reads when a command cannot go ahead: no invitation yet, a key
// that is not a public one, a host that has not started its session.
TEST_F(E2ETest, OperatorErrorsAreClear) {
  auto none = Operator({"ssh", "--dir", dir_.Join("no-invitation")});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("run \"vq-operator invite\" first"), std::string::npos) << none.err;
  auto bad = Operator({"invite", "--profile", ProfilePath(), "--key", dir_.Join("op_key"),
                       "--alias", "x", "--dir", dir_.Join("bad-key")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("not an ed25519 public key"), std::string::npos) << bad.err;
  for (const char* file : {"op/operator.json", "op/invite.json", "op-profile.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  auto kh = Operator({"known-hosts"});
  EXPECT_EQ(kh.exit_code, 1);
  EXPECT_NE(kh.err.find("no session is running"), std::string::npos) << kh.err;
}

// A tenth of the real durations: the relay that comes back must do so within 4.5 s.
hostui::Timings Scaled() { return hostui::testing::ScaledTimings(10); }

TEST_F(E2ETest, RelayRestartedWithinTheCutoffBringsTheSessionBack) {
  StartHost(Scaled());
  KillRelay();
  ASSERT_TRUE(host_.WaitState(UIState::reconnecting)) << host_.Describe();
  ASSERT_NO_FATAL_FAILURE(StartRelay(relay_port_, 10s));
  ASSERT_TRUE(host_.WaitState(UIState::waiting)) << host_.Describe();
  auto out = Operator(Ssh({"--", "echo back"}));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "back\n");
}

TEST_F(E2ETest, RelayGoneForGoodStopsTheHost) {
  StartHost(Scaled());
  KillRelay();
  ASSERT_TRUE(host_.WaitState(UIState::reconnecting)) << host_.Describe();
  ASSERT_TRUE(host_.WaitState(UIState::ended_retryable, 30s)) << host_.Describe();
  EXPECT_EQ(host_->Snapshot().DetailLine,
            "网络持续中断满 45 秒，已自动断开协助。请检查网络后重新开启。");
}

}  // namespace
}  // namespace vq::e2e
