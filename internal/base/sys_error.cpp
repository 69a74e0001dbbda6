#include "internal/base/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace vq {
namespace {

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case ETIMEDOUT:
      return ErrorKind::timeout;
    case ECONNREFUSED:
      return ErrorKind::refused;
    case ECONNRESET:
    case EPIPE:
      return ErrorKind::reset;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), KindOfErrno(err));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string what(op);
  what += ' ';
  what += path;
  return ErrnoError(what, err);
}

}  // namespace vq
