// Environment variables and the home directory on Windows are read as UTF-16, so
// that names outside the system code page survive (run under Wine by the Windows
// check).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "internal/base/env.h"

namespace vq::env {
namespace {

// Sets an environment variable for the test's lifetime and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.resize(n);
      old_.resize(GetEnvironmentVariableW(name, old_.data(), n));
      had_ = true;
    }
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(WindowsEnv, VariablesAsUTF8) {
  {
    ScopedEnv base(L"VELMORO_QUIST_HOST_HOME", L"D:\\\u534f\u52a9\\states");
    EXPECT_EQ(Get("VELMORO_QUIST_HOST_HOME"), "D:\\协助\\states");
  }
  {
    ScopedEnv none(L"VELMORO_QUIST_HOST_HOME", nullptr);
    EXPECT_EQ(Get("VELMORO_QUIST_HOST_HOME"), "");
  }
}

TEST(WindowsEnv, HomeDirectoryFromTheProfile) {
  {
    ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\\u674e\u96f7");
    EXPECT_EQ(*UserHomeDir(), "C:\\Users\\李雷");
  }
  {
    ScopedEnv profile(L"USERPROFILE", nullptr);
    auto dir = UserHomeDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "%USERPROFILE% is not defined");
  }
}

}  // namespace
}  // namespace vq::env
