#include <windows.h>

#include <algorithm>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/base/sys_error.h"

namespace vq::fs {
namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// "C:\" and "\" are roots: never stripped, never created.
bool IsRoot(std::string_view p) {
  return (p.size() == 1 && IsSep(p[0])) || (p.size() == 2 && p[1] == ':') ||
         (p.size() == 3 && p[1] == ':' && IsSep(p[2]));
}

bool IsDir(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string_view DirName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  std::size_t end = slash;
  while (end > 0 && IsSep(path[end - 1])) --end;
  if (end == 0) return path.substr(0, 1);
  if (end == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, end);
}

Status MkdirAll(std::string_view dir, unsigned perm) {
  (void)perm;
  std::string path(dir);
  while (path.size() > 1 && IsSep(path.back()) && !IsRoot(path)) path.pop_back();
  if (path.empty() || IsRoot(path)) return Ok();
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  if (IsDir(wide)) return Ok();
  if (std::size_t slash = path.find_last_of("/\\"); slash != std::string::npos && slash > 0) {
    VQ_TRY(MkdirAll(std::string_view(path).substr(0, slash), perm));
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && IsDir(wide)) return Ok();
    return WinPathError("mkdir", path, err);
  }
  return Ok();
}

Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix,
                                   std::string_view content) {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return WinError("GetTempPath", GetLastError());
  for (int attempt = 0;; ++attempt) {
    VQ_ASSIGN_OR_RETURN(std::string rnd, SecureRandomBytes(8));
    std::string name = std::string(prefix) + hex::Encode(rnd) + std::string(suffix);
    VQ_ASSIGN_OR_RETURN(std::wstring wname, ToWide(name));
    std::wstring path = std::wstring(dir, n) + wname;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS && attempt < 10) continue;
      return WinError("CreateFile", err);
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      DWORD wrote = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
      if (!WriteFile(f, rest.data(), want, &wrote, nullptr)) {
        DWORD err = GetLastError();
        CloseHandle(f);
        DeleteFileW(path.c_str());
        return WinError("WriteFile", err);
      }
      rest.remove_prefix(wrote);
    }
    if (!CloseHandle(f)) {
      DWORD err = GetLastError();
      DeleteFileW(path.c_str());
      return WinError("CloseHandle", err);
    }
    return FromWide(path);
  }
}

void RemoveFile(const std::string& path) {
  if (auto w = ToWide(path)) DeleteFileW(w->c_str());
}

std::string AbsolutePath(const std::string& path) {
  auto wide = ToWide(path.empty() ? "." : path);
  if (!wide) return path;
  DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(wide->c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return FromWide(out);
}

}  // namespace vq::fs
