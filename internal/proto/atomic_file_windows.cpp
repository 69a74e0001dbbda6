#include <windows.h>

#include <cstdint>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/sys_error.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/atomic_file_sys.h"

namespace vq::proto {

namespace sys {

Status checkPath(std::string_view) { return Ok(); }

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir + "\\" + std::string(name);
}

Result<FileHandle> createNew(const std::string& path) {
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<FileHandle>(h);
  DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return kNoFile;
  return WinPathError("open", path, err);
}

// Permission bits mean nothing to Windows files; the file keeps the directory's ACL.
Status fillAndClose(FileHandle file, const std::string& path, std::string_view data, unsigned) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  struct Closer {
    HANDLE h;
    ~Closer() {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  } closer{h};
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return WinPathError("write", path, GetLastError());
    }
    data.remove_prefix(written);
  }
  if (!FlushFileBuffers(h)) return WinPathError("sync", path, GetLastError());
  closer.h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return WinPathError("close", path, GetLastError());
  return Ok();
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on disk, which stands in for
// flushing the directory.
Status renameOver(const std::string& path, const std::string& target) {
  VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
  VQ_ASSIGN_OR_RETURN(std::wstring wide_target, ToWide(target));
  if (!MoveFileExW(wide.c_str(), wide_target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return WinPathError("rename " + path, target, GetLastError());
  }
  return Ok();
}

void closeFile(FileHandle file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

void removeFile(const std::string& path) {
  if (auto wide = ToWide(path)) DeleteFileW(wide->c_str());
}

void syncDirectory(const std::string&) {}

}  // namespace sys

Status RemoveStaleTemporaries(std::string_view path) {
  const std::string dir(fs::DirName(path));
  VQ_ASSIGN_OR_RETURN(std::wstring pattern, ToWide(dir + "\\.tmp-*"));
  WIN32_FIND_DATAW found;
  HANDLE h =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return WinPathError("open", dir, err);
  }
  Status first = Ok();
  do {
    // The pattern also matches short 8.3 names; the long name is the one that counts.
    const std::string name = FromWide(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsTemporaryName(name)) {
      continue;
    }
    const std::string file = dir + "\\" + name;
    auto wide = ToWide(file);
    if (!wide) continue;
    if (!DeleteFileW(wide->c_str())) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && first) first = WinPathError("remove", file, err);
    }
  } while (FindNextFileW(h, &found));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES && first) first = WinPathError("read", dir, err);
  return first;
}

}  // namespace vq::proto
