#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>

#include "internal/base/conn_socket.h"
#include "internal/base/sys_error.h"

namespace vq::net {
namespace {

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd)
      : fd_(fd),
        wake_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)} {}
  ~PosixSocket() override {
    ::close(fd_);
    for (int w : wake_) ::close(w);
  }

  int fd() const override { return fd_; }

  Result<IoStep> Recv(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return IoStep{static_cast<std::size_t>(n), false};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, true};
      return SocketError("read", errno);
    }
  }

  Result<IoStep> Send(std::string_view data) override {
    for (;;) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return IoStep{static_cast<std::size_t>(n), false};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, true};
      return SocketError("write", errno);
    }
  }

  Status ShutdownWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return SocketError("shutdown", errno);
    return Ok();
  }

  void SetDeadline(Dir d, Deadline t) override {
    deadlines_.Set(d, t);
    Wake(d);
  }

  // poll reports readiness as a level: nothing can be missed between a call and
  // its wait.
  WaitMark Mark() override { return {}; }

  Status Wait(Dir ready, Dir deadline, const WaitMark&) override {
    const int wake = wake_[static_cast<int>(deadline)];
    for (;;) {
      if (closed_.load()) return ClosedConnError();
      VQ_ASSIGN_OR_RETURN(auto left, deadlines_.Left(deadline));
      int timeout_ms = left ? static_cast<int>(left->count()) : -1;
      short events = ready == Dir::read ? POLLIN : POLLOUT;
      pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout_ms);
      if (r < 0 && errno != EINTR) return SocketError("poll", errno);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof v);
        continue;
      }
      if (r > 0) return Ok();
    }
  }

  void ForceClose() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    Wake(Dir::read);
    Wake(Dir::write);
  }

  bool Closed() const override { return closed_.load(); }

 private:
  void Wake(Dir d) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_[static_cast<int>(d)], &one, sizeof one);
  }

  const int fd_;
  // One per deadline direction: a reader draining its wake-up never swallows the
  // writer's.
  const int wake_[2];
  std::atomic<bool> closed_{false};
  Deadlines deadlines_;
};

}  // namespace

std::unique_ptr<Socket> Socket::Adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
  return std::make_unique<PosixSocket>(fd);
}

void StartSockets() {}
int LastSocketError() { return errno; }
void ClearSocketError() { errno = 0; }

Error SocketError(std::string_view what, int code) {
  ErrorKind kind = ErrorKind::other;
  if (code == ECONNRESET || code == EPIPE || code == ECONNABORTED) kind = ErrorKind::reset;
  if (code == ECONNREFUSED) kind = ErrorKind::refused;
  if (code == ETIMEDOUT) kind = ErrorKind::timeout;
  // The system's sentence with a lower-case first letter, as our messages are written.
  std::string text = ErrnoError(what, code).message();
  std::size_t at = what.size() + 2;
  if (at < text.size()) {
    text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  }
  return Error(std::move(text), kind);
}

void CloseSocket(int fd) { ::close(fd); }

Result<std::pair<int, int>> SocketPairFds() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return SocketError("socketpair", errno);
  }
  return std::make_pair(fds[0], fds[1]);
}

}  // namespace vq::net
