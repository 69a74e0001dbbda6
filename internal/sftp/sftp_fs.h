// The file layer under the SFTP server: one small interface over the system's file
// calls, implemented in sftp_fs_posix.cpp and sftp_fs_windows.cpp, so the protocol
// code above it is shared.
//
// Paths arrive as the client sends them (UTF-8, '/' separated). Relative paths
// resolve against the working directory; absolute paths are served as they are.
// Every failure is an Error whose message is the system's text and which carries,
// as a FsStatus detail, the SFTP status code that the platform's one error table
// gives for the system error.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sftp/sftp_packet.h"

namespace vq::sftp {

// Attached to every error of the file layer.
struct FsStatus {
  std::uint32_t code = SSH_FX_FAILURE;
};

// The SFTP status for an error: its FsStatus, else SSH_FX_FAILURE.
std::uint32_t StatusOf(const Error& e);

// An error of the file layer with its status code.
Error FsError(std::uint32_t code, std::string message);

struct DirEntry {
  std::string name;
  Attrs attrs;
  std::uint32_t nlink = 1;
  std::string owner;  // user and group names for the long listing; empty when unknown
  std::string group;
};

// statvfs@openssh.com's reply fields, in wire order.
struct VfsStats {
  std::uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0,
                favail = 0, fsid = 0, flag = 0, namemax = 0;
};
inline constexpr std::uint64_t kVfsReadOnly = 0x1;
inline constexpr std::uint64_t kVfsNoSuid = 0x2;

// An open file. Reads and writes take their offset, so several may run at once.
class File {
 public:
  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  // Fills buf as far as the file goes: fewer than len bytes only at its end.
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t len);
  Status WriteAt(std::uint64_t offset, std::string_view data);
  Result<Attrs> Stat();
  Status SetStat(const Attrs& a);
  Status Sync();
  Result<VfsStats> StatVfs();
  // Closes now, reporting what the system says (a failed close can mean lost data).
  Status Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// An open directory listing.
class Dir {
 public:
  struct Impl;
  explicit Dir(std::unique_ptr<Impl> impl);
  Dir(Dir&&) noexcept;
  Dir& operator=(Dir&&) noexcept;
  ~Dir();

  // Up to max further entries ("." and ".." included, as the client expects);
  // empty at the end of the listing.
  Result<std::vector<DirEntry>> Next(std::size_t max);

 private:
  std::unique_ptr<Impl> impl_;
};

class FileSystem {
 public:
  // The working directory must exist; it is made absolute here.
  static Result<FileSystem> Create(std::string_view working_dir);

  // The working directory as the client writes paths.
  const std::string& Home() const { return home_; }

  Result<File> Open(std::string_view path, std::uint32_t pflags, const Attrs& attrs) const;
  Result<Dir> OpenDir(std::string_view path) const;
  Result<Attrs> Stat(std::string_view path) const;
  Result<Attrs> LStat(std::string_view path) const;
  Status SetStat(std::string_view path, const Attrs& a) const;
  Status Remove(std::string_view path) const;
  Status Mkdir(std::string_view path, const Attrs& a) const;
  Status Rmdir(std::string_view path) const;
  // replace=false refuses an existing target (the protocol's RENAME); true replaces
  // it in one step (posix-rename).
  Status Rename(std::string_view from, std::string_view to, bool replace) const;
  Result<std::string> ReadLink(std::string_view path) const;
  // The target is stored as given, not resolved.
  Status Symlink(std::string_view target, std::string_view link) const;
  Status Link(std::string_view existing, std::string_view link) const;
  // The absolute, canonical form; the last component need not exist.
  Result<std::string> RealPath(std::string_view path) const;
  Result<VfsStats> StatVfs(std::string_view path) const;

 private:
  explicit FileSystem(std::string home, std::string native_home)
      : home_(std::move(home)), native_home_(std::move(native_home)) {}
  std::string home_;         // client form
  std::string native_home_;  // system form
};

// The local broken-down time, for the long listing.
std::tm LocalTime(std::int64_t t);

// "ls -l" line for a directory entry, as the client shows it for "ls -l".
std::string LongName(const DirEntry& e, std::int64_t now);

}  // namespace vq::sftp
