// Process helpers for the Windows layer's tests.
#pragma once

#include <windows.h>
// tlhelp32.h needs the Windows types above.
#include <tlhelp32.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vq::execpty::testing {

// The ids of the running processes with this executable name (e.g. L"ping.exe")
// whose parent is `parent`. The name matters: a parent id may be that of a process
// long gone whose id was given again, and whatever else names it as parent (a
// service of the session, say) must not be taken for the child.
inline std::vector<DWORD> childrenOf(DWORD parent, const std::wstring& exe) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == parent && _wcsicmp(e.szExeFile, exe.c_str()) == 0) {
      out.push_back(e.th32ProcessID);
    }
  }
  CloseHandle(snap);
  return out;
}

// The ids of the running processes with this executable name (e.g. L"ping.exe").
inline std::vector<DWORD> processesNamed(const std::wstring& exe) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, exe.c_str()) == 0) out.push_back(e.th32ProcessID);
  }
  CloseHandle(snap);
  return out;
}

inline bool running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// Sets %PATH% for the length of a test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::wstring& value) {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    had_ = n > 0;
    old_.resize(n);
    if (n > 0) old_.resize(GetEnvironmentVariableW(L"PATH", old_.data(), n));
    SetEnvironmentVariableW(L"PATH", value.c_str());
  }
  ~ScopedPath() { SetEnvironmentVariableW(L"PATH", had_ ? old_.c_str() : nullptr); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool had_ = false;
  std::wstring old_;
};

// Polls `cond` until it holds or `bound` passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vq::execpty::testing
