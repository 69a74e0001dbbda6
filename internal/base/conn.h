// A byte-stream connection with deadlines that can be ended by force.
//
// Connections are shared (std::shared_ptr): ForceClose() shuts the connection down
// at once so every blocked Read or Write fails, while the descriptor itself is
// released only when the last owner lets go, never under a blocked call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"

namespace vq {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte and at most len; the end of the stream is ErrEOF.
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Writes every byte or fails.
  virtual Status Write(std::string_view data) = 0;

  // A deadline also applies to calls already blocked. Passing it fails the call with
  // an error of kind timeout ("i/o timeout").
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Sends end-of-stream to the peer; reading goes on.
  virtual Status CloseWrite() = 0;
  // Ends the connection now; safe from any thread, more than once.
  virtual void ForceClose() = 0;
};

// The error every call returns after ForceClose.
Error ClosedConnError();
// The error of a passed deadline.
Error TimeoutError();

namespace net {

// A connection over a stream socket descriptor, which it owns and makes
// non-blocking. TCP_NODELAY is set where the socket is TCP.
std::shared_ptr<Conn> AdoptSocket(int fd);

// A connected pair of local stream sockets.
Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair();

}  // namespace net
}  // namespace vq
