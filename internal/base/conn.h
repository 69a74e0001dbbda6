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

#include "internal/base/deadline.h"
#include "internal/base/result.h"

namespace vq {

// A two-way byte stream: a connection, an SSH channel, one end of a socket pair.
// One reader and one writer may use it at the same time from two threads; two
// concurrent readers (or writers) must serialise themselves.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte and at most len; the end of the stream is ErrEOF.
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Writes every byte or fails.
  virtual Status Write(std::string_view data) = 0;
  // Sends end-of-stream to the peer; reading goes on.
  virtual Status CloseWrite() = 0;

  // Reads exactly len bytes, as ReadFull says. The default reads piece by piece; a
  // stream that queues its input overrides it to wake its reader once for the lot.
  virtual Status ReadExactly(char* buf, std::size_t len);
  // Write, taking the bytes over: a stream that queues its output keeps the string
  // instead of a copy.
  virtual Status WriteOwned(std::string data) { return Write(data); }
  // A string given to WriteOwned earlier that the stream is done with, or an empty
  // one: its bytes are stale, its size and memory are there to be written over.
  virtual std::string TakeSpare() { return {}; }
};

// Reads exactly len bytes; ErrEOF when the stream ends before the first byte, an
// error of kind eof ("unexpected EOF") when it ends in the middle.
inline Status ReadFull(ByteStream& s, char* buf, std::size_t len) {
  return s.ReadExactly(buf, len);
}

// What one call of a connection's non-blocking face did: `n` bytes moved, and when
// it stopped short because going on would block, what the descriptor must become
// ready for before another try can move more. `eof`: the stream has ended (a read
// that moved nothing).
struct TryStep {
  enum class Wait { none, readable, writable };
  std::size_t n = 0;
  Wait wait = Wait::none;
  bool eof = false;
};

// The face of a connection for a caller that polls its descriptor itself: every call
// returns at once. One thread uses it, and no blocking call runs meanwhile
// (ForceClose excepted, which a later try reports as ClosedConnError()).
class NonBlockingConn {
 public:
  // The socket to poll (a SOCKET held in an int on Windows).
  virtual int Descriptor() const = 0;
  // Reads at most len bytes, as many as come without waiting.
  virtual Result<TryStep> TryRead(char* buf, std::size_t len) = 0;
  // Writes as much of data as goes without waiting. After a short write the next try
  // must offer the unwritten rest again, first (more may follow it). What it took may
  // still be held in the connection, to go out with what follows: see TryFlush.
  virtual Result<TryStep> TryWrite(std::string_view data) = 0;
  // Sends what TryWrite took but still holds; n is unused. Waits for writable while
  // some is left. A caller flushes whenever it has nothing more to write for now.
  virtual Result<TryStep> TryFlush() = 0;
  // Sends end-of-stream behind everything written before (held bytes go out first);
  // n is unused. After a wait, try again.
  virtual Result<TryStep> TryCloseWrite() = 0;

 protected:
  ~NonBlockingConn() = default;
};

class Conn : public ByteStream {
 public:
  // A deadline also applies to calls already blocked. Passing it fails the call with
  // an error of kind timeout ("i/o timeout").
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Ends the connection now; safe from any thread, more than once.
  virtual void ForceClose() = 0;

  // The non-blocking face over the same stream, or nullptr where there is none.
  virtual NonBlockingConn* NonBlocking() { return nullptr; }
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
