#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/conn.h"
#include "internal/base/mutex.h"

namespace vq::net {
namespace {

Error SysError(const char* what, int err) {
  ErrorKind kind = ErrorKind::other;
  if (err == ECONNRESET || err == EPIPE) kind = ErrorKind::reset;
  if (err == ECONNREFUSED) kind = ErrorKind::refused;
  if (err == ETIMEDOUT) kind = ErrorKind::timeout;
  return Error(std::string(what) + ": " + std::strerror(err), kind);
}

class SocketConn final : public Conn {
 public:
  SocketConn(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~SocketConn() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    for (;;) {
      if (closed_.load()) return ClosedConnError();
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return closed_.load() ? ClosedConnError() : ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read", errno);
      VQ_TRY(WaitReady(POLLIN));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return ClosedConnError();
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
      VQ_TRY(WaitReady(POLLOUT));
    }
    return Ok();
  }

  void SetReadDeadline(Deadline t) override {
    {
      MutexLock lk(mu_);
      read_deadline_ = t;
    }
    Wake();
  }
  void SetWriteDeadline(Deadline t) override {
    {
      MutexLock lk(mu_);
      write_deadline_ = t;
    }
    Wake();
  }

  Status CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return SysError("shutdown", errno);
    return Ok();
  }

  void ForceClose() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    Wake();
  }

 private:
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }

  // Waits until the socket is ready for `events` (POLLIN: the read deadline applies,
  // POLLOUT: the write deadline), re-reading the deadline after every wake-up.
  Status WaitReady(short events) {
    for (;;) {
      if (closed_.load()) return ClosedConnError();
      Deadline deadline;
      {
        MutexLock lk(mu_);
        deadline = events == POLLIN ? read_deadline_ : write_deadline_;
      }
      int timeout_ms = -1;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return TimeoutError();
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout_ms);
      if (r < 0 && errno != EINTR) return SysError("poll", errno);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
        // Another waiter (reader or writer) may need the same wake-up.
        if (closed_.load()) return ClosedConnError();
        continue;
      }
      if (r > 0) return Ok();
    }
  }

  const int fd_;
  const int wake_;
  std::atomic<bool> closed_{false};
  Mutex mu_;
  Deadline read_deadline_ VQ_GUARDED_BY(mu_);
  Deadline write_deadline_ VQ_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Conn> AdoptSocket(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return std::make_shared<SocketConn>(fd, wake);
}

Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return SysError("socketpair", errno);
  }
  return std::make_pair(AdoptSocket(fds[0]), AdoptSocket(fds[1]));
}

}  // namespace vq::net
