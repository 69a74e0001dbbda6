// The operator's files where people put them: an operator folder and a key whose
// paths hold blanks, Chinese, quotes and "%", which the OpenSSH client would split or
// expand unless they are written as it reads them back. vq-relay as its own program,
// the host's controller in this process, vq-operator running the real ssh and sftp.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/hex.h"
#include "internal/hostui/controller.h"
#include "internal/proto/crypto.h"
#include "testing/controller/host_under_test.h"
#include "testing/env/env_guard.h"
#include "testing/sshclient/sshclient.h"
#include "tools/e2e/relay_test.h"

namespace vq::e2e {
namespace {

using namespace std::chrono_literals;
using hostui::UIState;

class OperatorPathsTest : public RelayTest {
 protected:
  OperatorPathsTest() : RelayTest("vq-operator-paths-") {}

  void SetUp() override {
    home_ = dir_.Join("home");
    std::filesystem::create_directories(home_);
    home_env_.Set(home_.c_str());
    ASSERT_NO_FATAL_FAILURE(StartRelay(0, 10s));
  }
  void TearDown() override {
    host_.Stop();
    relay_.reset();
  }

  void StartHost(const std::string& invite_json) {
    ASSERT_NO_FATAL_FAILURE(host_.Start(invite_json, dir_.Join("state")));
    ASSERT_TRUE(host_.WaitState(UIState::waiting, 20s)) << "the host did not get its session";
  }

  std::string home_;
  vq::testing::EnvGuard home_env_{"HOME"};
  hostui::testing::HostUnderTest host_;
};

TEST_F(OperatorPathsTest, AFolderAndKeyWithBlanksChineseQuotesAndPercent) {
  ASSERT_NO_FATAL_FAILURE(MintInvitation("路径"));  // the profile and an operator key
  const std::string keys = dir_.Join("my keys 100%");
  const std::string folder = dir_.Join("帮助台 \"王五\" 50% o'neil");
  std::filesystem::create_directories(keys);
  for (const char* f : {"op_key", "op_key.pub"}) {
    std::filesystem::copy_file(dir_.Join(f), keys + "/" + f);
  }
  auto inv = Operator({"invite", "--profile", ProfilePath(), "--key", keys + "/op_key.pub",
                       "--alias", "路径", "--dir", folder});
  ASSERT_EQ(inv.exit_code, 0) << inv.err;
  ASSERT_NO_FATAL_FAILURE(StartHost(folder + "/invite.json"));

  auto out = Operator({"ssh", "--dir", folder, "-F", "none", "--", "echo here; exit 3"});
  EXPECT_EQ(out.exit_code, 3) << out.err;
  EXPECT_EQ(out.out, "here\n");

  ASSERT_TRUE(vq::testing::WriteFile(dir_.Join("up.bin"), std::string(100000, 'q')));
  ASSERT_TRUE(
      vq::testing::WriteFile(dir_.Join("batch"), "put " + dir_.Join("up.bin") + " up.bin\n"));
  auto sftp = Operator({"sftp", "--dir", folder, "-F", "none", "-b", dir_.Join("batch")});
  ASSERT_EQ(sftp.exit_code, 0) << sftp.err;
  auto got = vq::testing::ReadFile(home_ + "/up.bin");
  EXPECT_TRUE(got && *got == std::string(100000, 'q'));
}

}  // namespace
}  // namespace vq::e2e
