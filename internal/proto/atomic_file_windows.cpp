#include <windows.h>

#include <cstdint>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/random.h"
#include "internal/base/sys_error.h"
#include "internal/proto/atomic_file.h"

namespace vq::proto {
namespace {

// Owns the temporary file until it has been moved into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    Close();
    if (!wide_.empty()) DeleteFileW(wide_.c_str());
  }

  Status Create(const std::string& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      VQ_ASSIGN_OR_RETURN(std::uint64_t n, SecureRandomUint64());
      std::string path = dir + "\\" + TemporaryName(n);
      VQ_ASSIGN_OR_RETURN(std::wstring wide, ToWide(path));
      HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        handle_ = h;
        path_ = std::move(path);
        wide_ = std::move(wide);
        return Ok();
      }
      DWORD err = GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
        return WinPathError("open", path, err);
      }
    }
    return Error("open " + dir + "\\.tmp-*: too many existing temporary files");
  }

  // Permission bits mean nothing to Windows files; the file keeps the directory's ACL.
  Status Fill(std::string_view data) {
    while (!data.empty()) {
      DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
        return WinPathError("write", path_, GetLastError());
      }
      data.remove_prefix(written);
    }
    if (!FlushFileBuffers(handle_)) return WinPathError("sync", path_, GetLastError());
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return WinPathError("close", path_, GetLastError());
    return Ok();
  }

  Status RenameTo(const std::string& target) {
    VQ_ASSIGN_OR_RETURN(std::wstring wide_target, ToWide(target));
    if (!MoveFileExW(wide_.c_str(), wide_target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return WinPathError("rename " + path_, target, GetLastError());
    }
    wide_.clear();
    return Ok();
  }

 private:
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string path_;
  std::wstring wide_;
};

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, unsigned perm) {
  (void)perm;
  std::string dir(fs::DirName(path));
  VQ_TRY(fs::MkdirAll(dir, 0700));
  TempFile tmp;
  VQ_TRY(tmp.Create(dir));
  VQ_TRY(tmp.Fill(data));
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, which stands in
  // for flushing the directory.
  return tmp.RenameTo(std::string(path));
}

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
