// Byte-range locks of kernel32: LockFileEx on one byte at offset 0 of a handle that
// shares reading and writing, so exclusion comes from the lock alone.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/sys_error.h"
#include "internal/filelock/filelock.h"

namespace vq::filelock {
namespace {

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static_assert(kLockFailImmediately == LOCKFILE_FAIL_IMMEDIATELY);
static_assert(kLockExclusive == LOCKFILE_EXCLUSIVE_LOCK);

// The handle takes part in no asynchronous I/O, so LockFileEx completes before it
// returns and the record needs no event.
BOOL LockOneByte(HANDLE h, DWORD flags, OVERLAPPED* ov) {
  *ov = OVERLAPPED{};
  return LockFileEx(h, flags, 0, 1, 0, ov);
}

struct Held {
  HANDLE handle;
  OVERLAPPED ov;
  std::once_flag once;
};

}  // namespace

Result<ReleaseFunc> lockWithFlags(std::string_view path, unsigned flags) {
  VQ_TRY(fs::MkdirAll(fs::DirName(path), 0700));
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareReadWrite, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  auto held = std::make_shared<Held>();
  held->handle = h;
  if (!LockOneByte(h, flags, &held->ov)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return ErrAlreadyLocked;
    return WinPathError("lock", path, err);
  }
  return ReleaseFunc([held] {
    std::call_once(held->once, [&] {
      UnlockFileEx(held->handle, 0, 1, 0, &held->ov);
      CloseHandle(held->handle);
    });
  });
}

Result<bool> IsLockedIfExists(std::string_view path) {
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareReadWrite, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    return WinPathError("open", path, err);
  }
  OVERLAPPED ov;
  Result<bool> result = false;
  if (!LockOneByte(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, &ov)) {
    DWORD err = GetLastError();
    result = err == ERROR_LOCK_VIOLATION ? Result<bool>(true)
                                         : Result<bool>(WinPathError("lock", path, err));
  } else {
    UnlockFileEx(h, 0, 1, 0, &ov);
  }
  CloseHandle(h);
  return result;
}

Result<std::string> ReadShared(std::string_view path) {
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return WinPathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

}  // namespace vq::filelock
