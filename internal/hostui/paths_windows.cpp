// The configuration directory, broken pipes and local time on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "internal/base/env.h"
#include "internal/base/sys_error.h"
#include "internal/hostui/paths.h"

namespace vq::hostui {

Result<std::string> userConfigDir() {
  std::string dir = env::Get("AppData");
  if (dir.empty()) return Error("%AppData% is not defined");
  return dir;
}

void ignoreBrokenPipes() {}

Result<std::string> readFileAtMost(const std::string& path, std::size_t limit) {
  VQ_ASSIGN_OR_RETURN(std::wstring wpath, ToWide(path));
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return WinPathError("open", path, GetLastError());
  }
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, limit - out.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf, want, &got, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return WinPathError("read", path, e);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

std::string localClockText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &tt);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace vq::hostui
