#include "internal/tlscfg/tcp_dial.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <memory>
#include <optional>
#include <thread>

#include "internal/base/conn_socket.h"
#include "internal/base/mutex.h"
#include "internal/tlscfg/tcp_dial_sys.h"

namespace vq::tlscfg {
namespace {

using detail::CtxError;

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
  if (st->rc != 0) return detail::LookupError(host, st->rc);
  if (!res) return Error("dial tcp: lookup " + host + ": no such host", ErrorKind::no_such_host);
  return res;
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
  net::StartSockets();
  VQ_ASSIGN_OR_RETURN(AddrInfoPtr res, Resolve(ctx, host, port, addr));
  std::optional<Error> last;
  for (const addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = detail::ConnectOne(ctx, ai, addr, keepalive);
    if (fd) return *fd;
    last = fd.error();
    if (ctx.Done()) break;
  }
  return last.value_or(Error("dial tcp " + addr + ": no addresses"));
}

}  // namespace vq::tlscfg
