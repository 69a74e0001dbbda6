#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cliutil/cliutil.h"

namespace vq::cliutil {

Status CheckOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error("cannot read " + path + ": " + std::strerror(errno), ErrorKind::not_found);
  }
  if ((st.st_mode & 077) != 0) {
    return Error(path + " is readable by others; it holds a secret (chmod 600 " + path + ")");
  }
  return Ok();
}

Status MakeOwnerOnly(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return Error("chmod 600 " + path + ": " + std::strerror(errno));
  }
  return Ok();
}

}  // namespace vq::cliutil
