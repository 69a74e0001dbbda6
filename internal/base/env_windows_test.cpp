// Environment variables and the home directory on Windows are read as UTF-16, so
// that names outside the system code page survive (run under Wine by the Windows
// check).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "internal/base/env.h"
#include "testing/env/env_guard.h"

namespace vq::env {
namespace {

TEST(WindowsEnv, VariablesAsUTF8) {
  {
    testing::EnvGuard base("VELMORO_QUIST_HOST_HOME", "D:\\协助\\states");
    EXPECT_EQ(Get("VELMORO_QUIST_HOST_HOME"), "D:\\协助\\states");
  }
  {
    testing::EnvGuard none("VELMORO_QUIST_HOST_HOME", nullptr);
    EXPECT_EQ(Get("VELMORO_QUIST_HOST_HOME"), "");
  }
}

TEST(WindowsEnv, HomeDirectoryFromTheProfile) {
  {
    testing::EnvGuard profile("USERPROFILE", "C:\\Users\\李雷");
    EXPECT_EQ(*UserHomeDir(), "C:\\Users\\李雷");
  }
  {
    testing::EnvGuard profile("USERPROFILE", nullptr);
    auto dir = UserHomeDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "%USERPROFILE% is not defined");
  }
}

}  // namespace
}  // namespace vq::env
