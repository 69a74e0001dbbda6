#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/conn_socket.h"
#include "internal/base/deadline.h"
#include "internal/tlscfg/tcp_dial_sys.h"

namespace vq::tlscfg::detail {
namespace {

Error ConnectError(const std::string& address, int err) {
  return net::SocketError("dial tcp " + address + ": connect", err);
}

void SetOptions(int fd, std::chrono::seconds keepalive) {
  int one = 1;
  // Every relay connection carries interactive SSH: no delayed small writes.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int secs = static_cast<int>(keepalive.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

Result<int> ConnectOne(const Context& ctx, const addrinfo* ai, const std::string& address,
                       std::chrono::seconds keepalive) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return net::SocketError("dial tcp " + address + ": socket", errno);
  SetOptions(fd, keepalive);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return ConnectError(address, err);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    auto reg = ctx.OnCancel([wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, PollTimeoutMs(ctx.Deadline()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
      if (ctx.Done() || r == 0) {
        reg.Reset();
        ::close(wake);
        ::close(fd);
        return Error::Wrap("dial tcp " + address + ": %w", CtxError(ctx));
      }
    }
  }
  ::close(wake);
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return ConnectError(address, err);
  }
  return fd;
}

Error LookupError(const std::string& host, int rc) {
  // Offline, glibc answers EAI_AGAIN rather than EAI_NONAME: both mean the name
  // could not be resolved.
  if (rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_NODATA || rc == EAI_FAIL) {
    return Error("dial tcp: lookup " + host + ": no such host", ErrorKind::no_such_host);
  }
  return Error("dial tcp: lookup " + host + ": " + gai_strerror(rc), ErrorKind::other);
}

}  // namespace vq::tlscfg::detail
