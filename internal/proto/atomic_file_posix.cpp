#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/sys_error.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/atomic_file_sys.h"

namespace vq::proto {

namespace sys {

Status checkPath(std::string_view path) {
  // The system would read the path only up to a NUL and replace another file.
  if (path.find('\0') != std::string_view::npos) return Error("invalid argument");
  return Ok();
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

Result<FileHandle> createNew(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return FileHandle{fd};
  if (errno == EEXIST) return kNoFile;
  return PathError("open", path, errno);
}

Status fillAndClose(FileHandle file, const std::string& path, std::string_view data,
                    unsigned perm) {
  const int fd = static_cast<int>(file);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return PathError("chmod", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  closer.fd = -1;
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Ok();
}

Status renameOver(const std::string& path, const std::string& target) {
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return PathError("rename " + path, target, errno);
  }
  return Ok();
}

void closeFile(FileHandle file) { ::close(static_cast<int>(file)); }

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void syncDirectory(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace sys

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
