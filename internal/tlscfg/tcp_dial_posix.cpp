#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/tlscfg/tcp_dial.h"

namespace vq::tlscfg {
namespace {

struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done VQ_GUARDED_BY(mu) = false;
  bool abandoned VQ_GUARDED_BY(mu) = false;
  int rc VQ_GUARDED_BY(mu) = 0;
  addrinfo* res VQ_GUARDED_BY(mu) = nullptr;
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

Error CtxError(const Context& ctx) { return ctx.Err().value_or(ErrCanceled); }

Result<AddrInfoPtr> Resolve(const Context& ctx, const std::string& host, const std::string& port,
                            const std::string& address) {
  auto st = std::make_shared<Lookup>();
  std::thread([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    MutexLock lk(st->mu);
    if (st->abandoned) {
      if (res) freeaddrinfo(res);
    } else {
      st->rc = rc;
      st->res = res;
    }
    st->done = true;
    st->cv.NotifyAll();
  }).detach();

  auto reg = ctx.OnCancel([st] {
    MutexLock lk(st->mu);
    st->cv.NotifyAll();
  });
  MutexLock lk(st->mu);
  st->cv.Wait(st->mu, [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return st->done || ctx.Done(); });
  if (!st->done) {
    st->abandoned = true;
    return Error::Wrap("dial tcp " + address + ": %w", CtxError(ctx));
  }
  AddrInfoPtr res(st->res);
  st->res = nullptr;
  if (st->rc != 0) {
    // Offline, glibc answers EAI_AGAIN rather than EAI_NONAME: both mean the name
    // could not be resolved.
    if (st->rc == EAI_NONAME || st->rc == EAI_AGAIN || st->rc == EAI_NODATA || st->rc == EAI_FAIL) {
      return Error("dial tcp: lookup " + host + ": no such host", ErrorKind::no_such_host);
    }
    return Error("dial tcp: lookup " + host + ": " + gai_strerror(st->rc), ErrorKind::other);
  }
  if (!res) return Error("dial tcp: lookup " + host + ": no such host", ErrorKind::no_such_host);
  return res;
}

// strerror's text with a lower-case first letter, as our messages are written.
std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Error ConnectError(const std::string& address, int err) {
  ErrorKind kind = ErrorKind::other;
  if (err == ECONNREFUSED) kind = ErrorKind::refused;
  if (err == ECONNRESET) kind = ErrorKind::reset;
  if (err == ETIMEDOUT) kind = ErrorKind::timeout;
  return Error("dial tcp " + address + ": connect: " + ErrnoText(err), kind);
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

// One connect attempt; the socket on success.
Result<int> ConnectOne(const Context& ctx, const addrinfo* ai, const std::string& address,
                       std::chrono::seconds keepalive) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0)
    return Error(std::string("dial tcp " + address + ": socket: ") + std::strerror(errno));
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
      int timeout_ms = -1;
      if (auto dl = ctx.Deadline()) {
        auto left = *dl - std::chrono::steady_clock::now();
        timeout_ms =
            left <= std::chrono::steady_clock::duration::zero()
                ? 0
                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout_ms);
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

}  // namespace

Result<int> DialTCP(const Context& ctx, std::string_view address, std::chrono::seconds keepalive) {
  std::string addr(address);
  std::string host;
  std::string port;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("dial tcp " + addr + ": missing port in address");
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (ctx.Done()) return Error::Wrap("dial tcp " + addr + ": %w", CtxError(ctx));
  VQ_ASSIGN_OR_RETURN(AddrInfoPtr res, Resolve(ctx, host, port, addr));
  std::optional<Error> last;
  for (const addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ctx, ai, addr, keepalive);
    if (fd) return *fd;
    last = fd.error();
    if (ctx.Done()) break;
  }
  return last.value_or(Error("dial tcp " + addr + ": no addresses"));
}

}  // namespace vq::tlscfg
