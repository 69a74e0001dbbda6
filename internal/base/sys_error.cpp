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

// strerror() may share one buffer between threads; these do not.
std::string ErrnoText(int err) {
  char buf[256] = {};
#ifdef _WIN32
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
#else
  // The GNU variant: returns the message, which need not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
#endif
}

}  // namespace

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), KindOfErrno(err));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string what(op);
  what += ' ';
  what += path;
  return ErrnoError(what, err);
}

}  // namespace vq
