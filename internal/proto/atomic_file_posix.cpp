#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/random.h"
#include "internal/base/sys_error.h"
#include "internal/proto/atomic_file.h"

namespace vq::proto {
namespace {

// Owns the temporary file until it has been renamed into place: on every way out
// before that, the descriptor is closed and the file removed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(std::string_view dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      VQ_ASSIGN_OR_RETURN(std::uint64_t n, SecureRandomUint64());
      std::string path(dir);
      path += "/";
      path += TemporaryName(n);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return Ok();
      }
      if (errno != EEXIST) return PathError("open", path, errno);
    }
    return Error("open " + std::string(dir) + "/.tmp-*: too many existing temporary files");
  }

  Status Fill(std::string_view data, unsigned perm) {
    if (::fchmod(fd_, static_cast<mode_t>(perm)) != 0) return PathError("chmod", path_, errno);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathError("close", path_, errno);
    return Ok();
  }

  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return PathError("rename " + path_, target, errno);
    }
    path_.clear();
    return Ok();
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string path_;
};

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, unsigned perm) {
  // The system would read the path only up to a NUL and replace another file.
  if (path.find('\0') != std::string_view::npos) return Error("invalid argument");
  std::string dir(fs::DirName(path));
  VQ_TRY(fs::MkdirAll(dir, 0700));
  TempFile tmp;
  VQ_TRY(tmp.Create(dir));
  VQ_TRY(tmp.Fill(data, perm));
  VQ_TRY(tmp.RenameTo(std::string(path)));
  // The rename itself must reach the disk too; a failure here loses nothing that
  // the caller could act on.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status RemoveStaleTemporaries(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error("invalid argument");
  const std::string dir(fs::DirName(path));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();
    return PathError("open", dir, errno);
  }
  Status first = Ok();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    // unlinkat without AT_REMOVEDIR leaves a directory of that name alone, and a
    // symbolic link goes as itself, never what it points to.
    if (IsTemporaryName(e->d_name) && ::unlinkat(::dirfd(d), e->d_name, 0) != 0 &&
        errno != ENOENT && errno != EISDIR && first) {
      first = PathError("remove", dir + "/" + e->d_name, errno);
    }
    errno = 0;
  }
  if (errno != 0 && first) first = PathError("read", dir, errno);
  ::closedir(d);
  return first;
}

}  // namespace vq::proto
