// The user's directories on Windows come from %AppData% and %USERPROFILE%, read as
// UTF-16 so that names outside the system code page survive.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "internal/hostui/paths.h"
#include "internal/hostui/platform.h"

namespace vq::hostui {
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

TEST(WindowsPaths, ConfigAndHomeDirectoriesFromTheEnvironment) {
  {
    ScopedEnv appdata(L"AppData", L"C:\\Users\\\u674e\u96f7\\AppData\\Roaming");
    ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\\u674e\u96f7");
    EXPECT_EQ(*userConfigDir(), "C:\\Users\\李雷\\AppData\\Roaming");
    EXPECT_EQ(*userHomeDir(), "C:\\Users\\李雷");
  }
  {
    ScopedEnv appdata(L"AppData", nullptr);
    auto dir = userConfigDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "%AppData% is not defined");
  }
}

TEST(WindowsPaths, EnvironmentVariablesAsUTF8) {
  {
    ScopedEnv base(L"VELMORO_QUIST_HOST_HOME", L"D:\\\u534f\u52a9\\states");
    EXPECT_EQ(envVar("VELMORO_QUIST_HOST_HOME"), "D:\\协助\\states");
  }
  {
    ScopedEnv none(L"VELMORO_QUIST_HOST_HOME", nullptr);
    EXPECT_EQ(envVar("VELMORO_QUIST_HOST_HOME"), "");
  }
}

TEST(WindowsPaths, ReadFileAtMostStopsAtTheLimit) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring wpath = std::wstring(tmp) + L"vq-read-\u6587\u4ef6.txt";
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  WriteFile(h, "0123456789", 10, &wrote, nullptr);
  CloseHandle(h);
  int n = WideCharToMultiByte(CP_UTF8, 0, wpath.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wpath.c_str(), -1, path.data(), n, nullptr, nullptr);

  EXPECT_EQ(*readFileAtMost(path, 4), "0123");
  EXPECT_EQ(*readFileAtMost(path, 100), "0123456789");
  DeleteFileW(wpath.c_str());
  auto gone = readFileAtMost(path, 4);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message().rfind("open " + path, 0), 0u) << gone.error().message();
}

}  // namespace
}  // namespace vq::hostui
