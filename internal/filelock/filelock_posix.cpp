// Open-file-description locks (F_OFD_SETLK): unlike classic POSIX record locks they
// belong to the open file, not the process, so a second open() in the same process
// conflicts, as a second handle does on Windows, and closing an unrelated
// descriptor of the file does not drop the lock.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/sys_error.h"
#include "internal/filelock/filelock.h"

namespace vq::filelock {
namespace {

struct flock OneByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  return fl;
}

int SetLock(int fd, unsigned flags, short type) {
  struct flock fl = OneByte(type);
  int cmd = (flags & kLockFailImmediately) != 0 ? F_OFD_SETLK : F_OFD_SETLKW;
  int r;
  do {
    r = ::fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool IsConflict(int err) { return err == EAGAIN || err == EACCES; }

// The system would read a path only up to a NUL and so act on another file; no
// path holds one. The Windows layer refuses it the same way when it converts
// the path to wide characters.
Status CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error("invalid argument");
  return Ok();
}

}  // namespace

Result<ReleaseFunc> lockWithFlags(std::string_view path_view, unsigned flags) {
  VQ_TRY(CheckPath(path_view));
  std::string path(path_view);
  VQ_TRY(fs::MkdirAll(fs::DirName(path), 0700));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  short type = (flags & kLockExclusive) != 0 ? F_WRLCK : F_RDLCK;
  if (SetLock(fd, flags, type) != 0) {
    int err = errno;
    ::close(fd);
    if (IsConflict(err)) return ErrAlreadyLocked;
    return PathError("lock", path, err);
  }
  auto held = std::make_shared<std::atomic<int>>(fd);
  return ReleaseFunc([held] {
    int f = held->exchange(-1);
    if (f < 0) return;
    struct flock fl = OneByte(F_UNLCK);
    (void)::fcntl(f, F_OFD_SETLK, &fl);
    ::close(f);
  });
}

Result<bool> IsLockedIfExists(std::string_view path_view) {
  VQ_TRY(CheckPath(path_view));
  std::string path(path_view);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return PathError("open", path, err);
  }
  Result<bool> result = false;
  if (SetLock(fd, kLockExclusive | kLockFailImmediately, F_WRLCK) != 0) {
    int err = errno;
    result = IsConflict(err) ? Result<bool>(true) : Result<bool>(PathError("lock", path, err));
  } else {
    struct flock fl = OneByte(F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
  }
  ::close(fd);
  return result;
}

Result<std::string> ReadShared(std::string_view path_view) {
  VQ_TRY(CheckPath(path_view));
  std::string path(path_view);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vq::filelock
