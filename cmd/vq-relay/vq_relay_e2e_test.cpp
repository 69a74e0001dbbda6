// The whole system through vq-relay run as its own program: the host's real
// controller in this process, the operator tool driving the real OpenSSH client,
// and the relay's own sub-commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/hostui/controller.h"
#include "testing/controller/host_under_test.h"
#include "testing/env/env_guard.h"
#include "testing/relayserver/relay_process_testing.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relaycmd {
namespace {

using namespace std::chrono_literals;
using hostui::UIState;

class VqRelayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    std::filesystem::create_directories(home_);
    home_env_.Set(home_.c_str());
    ASSERT_NO_FATAL_FAILURE(relay_.Start(0));
    token_file_ = dir_.Join("alice-token");
    ASSERT_TRUE(vq::testing::WriteFile(token_file_, relay_.AddOperator("alice") + "\n"));
    std::filesystem::permissions(
        token_file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto keygen = vq::testing::RunProgram({{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                            "operator", "-f", dir_.Join("op_key")},
                                           {},
                                           ""},
                                          "", 20s);
    ASSERT_TRUE(keygen && keygen->exit_code == 0);
    auto inv =
        Operator({"invite", "--relay", relay_.URL(), "--pin", relay_.Pin(), "--operator-token-file",
                  token_file_, "--key", dir_.Join("op_key.pub"), "--alias", "中继测试"});
    ASSERT_EQ(inv.exit_code, 0) << inv.err;
  }
  void TearDown() override { host_.Stop(); }

  vq::testing::Outcome Operator(std::vector<std::string> args) {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto out =
        vq::testing::RunProgram({args, {"VQ_OPERATOR_DIR=" + dir_.Join("op")}, ""}, "", 120s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  }

  void StartHost() {
    hostui::ControllerOptions o;
    o.timings.broken_stream_wait = 100ms;
    ASSERT_NO_FATAL_FAILURE(host_.Start(dir_.Join("op/invite.json"), dir_.Join("state"), o));
    ASSERT_TRUE(host_.WaitState(UIState::waiting)) << host_.Describe();
  }

  vq::testing::TempDir dir_{"vq-relay-e2e-"};
  testing::RelayProcess relay_{dir_.Join("relay")};
  std::string home_, token_file_;
  vq::testing::EnvGuard home_env_{"HOME"};
  vq::testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  hostui::testing::HostUnderTest host_;
};

TEST_F(VqRelayE2ETest, OpenSSHRunsACommandOnTheHostAndARevocationEndsItForGood) {
  StartHost();
  auto out = Operator({"ssh", "-F", "none", "--", "echo through the relay; exit 3"});
  EXPECT_EQ(out.exit_code, 3) << out.err;
  EXPECT_EQ(out.out, "through the relay\n");

  auto rv = relay_.Cli({"revoke", host_.PeerID()});
  ASSERT_EQ(rv.exit_code, 0) << rv.err;
  ASSERT_TRUE(host_.WaitState(UIState::fatal_error)) << host_.Describe();
  EXPECT_EQ(host_->Snapshot().DetailLine, "此协助包已被撤回失效，请联系协助者重新发送新的协助包。");
  auto again = Operator({"ssh", "-F", "none", "--", "true"});
  EXPECT_NE(again.exit_code, 0);
}

}  // namespace
}  // namespace vq::relaycmd
