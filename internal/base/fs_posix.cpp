#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/fs.h"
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

}  // namespace vq::fs
