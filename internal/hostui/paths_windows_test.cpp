// The roaming configuration directory on Windows comes from %AppData%, read as UTF-16
// so that names outside the system code page survive; files are read by wide path.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "internal/base/sys_error.h"
#include "internal/hostui/paths.h"
#include "internal/hostui/platform.h"
#include "testing/env/env_guard.h"

namespace vq::hostui {
namespace {

TEST(WindowsPaths, ConfigDirectoryFromTheEnvironment) {
  {
    testing::EnvGuard appdata("AppData", "C:\\Users\\李雷\\AppData\\Roaming");
    EXPECT_EQ(*userConfigDir(), "C:\\Users\\李雷\\AppData\\Roaming");
  }
  {
    testing::EnvGuard appdata("AppData", nullptr);
    auto dir = userConfigDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "%AppData% is not defined");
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
  std::string path = FromWide(wpath);

  EXPECT_EQ(*readFileAtMost(path, 4), "0123");
  EXPECT_EQ(*readFileAtMost(path, 100), "0123456789");
  DeleteFileW(wpath.c_str());
  auto gone = readFileAtMost(path, 4);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message().rfind("open " + path, 0), 0u) << gone.error().message();
}

}  // namespace
}  // namespace vq::hostui
