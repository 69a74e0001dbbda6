// Errors are values: a message, an optional cause, a kind and an identity.
//
// An Error is a cheap handle onto an immutable node. Copying it keeps the node, so
// a sentinel such as `filelock::ErrAlreadyLocked` is recognised by identity however
// often it is copied or wrapped. Wrapping puts the cause's text into the new message
// (the "%w" placeholder) and keeps the cause attached for errors::Is and errors::As.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace vq {

// What kind of failure an error reports, for callers that react to the kind (the
// network sentences, retry decisions) rather than to a particular sentinel.
enum class ErrorKind {
  other,
  timeout,
  canceled,
  eof,
  refused,
  reset,
  no_such_host,
  certificate,
  not_found,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // A new error whose message is `pattern` with "%w" replaced by the cause's text
  // (or the cause's text appended after ": " when the pattern has no "%w").
  // The kind is inherited from the cause unless given.
  static Error Wrap(std::string_view pattern, const Error& cause);
  static Error Wrap(std::string_view pattern, const Error& cause, ErrorKind kind);

  // An error that carries a typed detail, found again with errors::As<T>.
  template <typename T>
  static Error WithDetail(T detail, std::string message, ErrorKind kind = ErrorKind::other) {
    Error e(std::move(message), kind);
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    e.node_->detail_type = typeid(T);
    return e;
  }

  // Wrap, with a typed detail on the new error (e.g. which request failed).
  template <typename T>
  static Error WrapWithDetail(T detail, std::string_view pattern, const Error& cause) {
    Error e = Wrap(pattern, cause);
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    e.node_->detail_type = typeid(T);
    return e;
  }

  const std::string& message() const { return node_->message; }
  ErrorKind kind() const { return node_->kind; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // Same identity: one is a copy of the other.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::other;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = typeid(void);
  };
  std::shared_ptr<Node> node_;

  template <typename T>
  friend const T* ErrorDetail(const Error& e);
};

template <typename T>
const T* ErrorDetail(const Error& e) {
  if (e.node_->detail_type != typeid(T)) return nullptr;
  return static_cast<const T*>(e.node_->detail.get());
}

namespace errors {

// True when `err` or any error in its cause chain is `target` (by identity).
bool Is(const Error& err, const Error& target);

// True when `err` or any of its causes has this kind.
bool HasKind(const Error& err, ErrorKind kind);

// The first detail of type T along the cause chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = ErrorDetail<T>(*e)) return d;
  }
  return nullptr;
}

}  // namespace errors

// Sentinels shared by every module.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrEOF;               // "EOF"
extern const Error ErrClosed;            // "use of closed connection"

}  // namespace vq
