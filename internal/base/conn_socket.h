// The system layer under socket connections (plain and TLS): a non-blocking stream
// socket whose waits honour a deadline per direction and end at once when the
// socket is forced closed. conn_posix.cpp and conn_windows.cpp implement it; the
// connections above it are shared code.
//
// On Windows a descriptor here is a SOCKET held in an int: socket handles have 32
// significant bits, an assumption OpenSSL's SSL_set_fd makes as well.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/conn.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace vq::net {

enum class Dir { read = 0, write = 1 };

// The read and write deadlines of one connection, read again by every wait so
// that a change applies to a call already blocked.
class Deadlines {
 public:
  void Set(Dir d, Deadline t);
  // How long a wait in direction d may block: nothing without a deadline,
  // TimeoutError once it has passed. Rounded up, so a wait never ends early.
  Result<std::optional<std::chrono::milliseconds>> Left(Dir d);

 private:
  Mutex mu_;
  std::array<Deadline, 2> at_ VQ_GUARDED_BY(mu_);
};

// One try of a non-blocking call: `n` bytes moved, or `would_block`. A read that
// moved nothing without would_block is the end of the stream.
struct IoStep {
  std::size_t n = 0;
  bool would_block = false;
};

// Where a waiter stands in the socket's readiness notifications; taken before the
// call that would block, so a notification that arrives between that call and the
// wait is not lost (Windows reports readiness as events, not as a level).
struct WaitMark {
  std::array<std::uint64_t, 2> seen{};
};

class Socket {
 public:
  // Takes ownership of a connected stream socket, makes it non-blocking and sets
  // TCP_NODELAY where it is TCP. The descriptor is closed on destruction.
  static std::unique_ptr<Socket> Adopt(int fd);
  virtual ~Socket() = default;

  virtual int fd() const = 0;
  virtual Result<IoStep> Recv(char* buf, std::size_t len) = 0;
  virtual Result<IoStep> Send(std::string_view data) = 0;
  virtual Status ShutdownWrite() = 0;

  // Changes the deadline of a direction and wakes its waiter to re-read it.
  virtual void SetDeadline(Dir d, Deadline t) = 0;
  virtual WaitMark Mark() = 0;
  // Waits until the socket may be ready in direction `ready` (a spurious return is
  // allowed: retry the call), bounded by the deadline of direction `deadline`. One
  // waiter per deadline direction at a time.
  virtual Status Wait(Dir ready, Dir deadline, const WaitMark& since) = 0;
  // Shuts the socket down and wakes every waiter; safe from any thread, more than once.
  virtual void ForceClose() = 0;
  virtual bool Closed() const = 0;
};

// What every connection over a Socket shares, whatever it carries (plain bytes, TLS
// records): the deadlines, the forced close, and the descriptor its non-blocking
// face polls. `Base` is Conn or an interface derived from it. The socket is the last
// thing destroyed, after everything of the derived class that uses it.
template <typename Base>
class SocketBacked : public Base, public NonBlockingConn {
 public:
  void SetReadDeadline(Deadline t) override { sock_->SetDeadline(Dir::read, t); }
  void SetWriteDeadline(Deadline t) override { sock_->SetDeadline(Dir::write, t); }
  void ForceClose() override { sock_->ForceClose(); }
  NonBlockingConn* NonBlocking() override { return this; }
  int Descriptor() const override { return sock_->fd(); }

 protected:
  explicit SocketBacked(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}
  ~SocketBacked() = default;

  const std::unique_ptr<Socket> sock_;
};

// Winsock's start-up, once per process; nothing elsewhere. Every socket function
// of ours calls it, code that makes sockets itself must too.
void StartSockets();
// The last socket error of this thread (errno, WSAGetLastError) and its reset, for
// calls a library makes on our socket.
int LastSocketError();
void ClearSocketError();
// "what: <system text>" with the kind of the code (reset, refused, timeout).
Error SocketError(std::string_view what, int code);
// Closes a descriptor not (yet) owned by a Socket.
void CloseSocket(int fd);
// Two connected local stream sockets.
Result<std::pair<int, int>> SocketPairFds();

}  // namespace vq::net
