#include "internal/base/error.h"

namespace vq {

Error::Error(std::string message, ErrorKind kind) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
  node_->kind = kind;
}

Error Error::Wrap(std::string_view pattern, const Error& cause) {
  return Wrap(pattern, cause, cause.kind());
}

Error Error::Wrap(std::string_view pattern, const Error& cause, ErrorKind kind) {
  std::string text;
  if (auto at = pattern.find("%w"); at != std::string_view::npos) {
    text.append(pattern.substr(0, at));
    text.append(cause.message());
    text.append(pattern.substr(at + 2));
  } else {
    text.append(pattern);
    text.append(": ");
    text.append(cause.message());
  }
  Error e(std::move(text), kind);
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

namespace errors {

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

bool HasKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

}  // namespace errors

const Error ErrCanceled("context canceled", ErrorKind::canceled);
const Error ErrDeadlineExceeded("context deadline exceeded", ErrorKind::timeout);
const Error ErrEOF("EOF", ErrorKind::eof);
const Error ErrClosed("use of closed connection", ErrorKind::canceled);

}  // namespace vq
