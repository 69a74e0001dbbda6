#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/base/sys_error.h"

namespace vq::fs {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view DirName(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

Status MkdirAll(std::string_view dir, unsigned perm) {
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || IsDir(path)) return Ok();
  if (std::size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    VQ_TRY(MkdirAll(std::string_view(path).substr(0, slash), perm));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    int err = errno;
    // Another creator may have won the race; that is fine if a directory is there now.
    if (err == EEXIST && IsDir(path)) return Ok();
    return PathError("mkdir", path, err);
  }
  return Ok();
}

Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix,
                                   std::string_view content) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("temporary directory: " + ec.message());
  for (int attempt = 0;; ++attempt) {
    VQ_ASSIGN_OR_RETURN(std::string rnd, SecureRandomBytes(8));
    std::string path =
        (dir / (std::string(prefix) + hex::Encode(rnd) + std::string(suffix))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return ErrnoError("open " + path, errno);
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return ErrnoError("write " + path, e);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) < 0) {
      int e = errno;
      ::unlink(path.c_str());
      return ErrnoError("close " + path, e);
    }
    return path;
  }
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string dir = buf;
  if (path.empty() || path == ".") return dir;
  return dir + "/" + path;
}

}  // namespace vq::fs
