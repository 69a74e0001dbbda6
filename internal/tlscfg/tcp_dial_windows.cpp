
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include "internal/base/conn_socket.h"
#include "internal/base/deadline.h"
#include "internal/tlscfg/tcp_dial_sys.h"

namespace vq::tlscfg::detail {
namespace {

Error ConnectError(const std::string& address, int err) {
  return net::SocketError("dial tcp " + address + ": connect", err);
}

void SetOptions(SOCKET s, std::chrono::seconds keepalive) {
  BOOL one = TRUE;
  // Every relay connection carries interactive SSH: no delayed small writes.
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(keepalive).count());
  ka.keepaliveinterval = ka.keepalivetime;
  DWORD out = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &out, nullptr, nullptr);
}

// Closes what a connect attempt holds, in the order the registration needs: the
// cancel callback that signals `wake` is gone before `wake` is.
struct Attempt {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT net_event = WSA_INVALID_EVENT;
  HANDLE wake = nullptr;
  ~Attempt() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (net_event != WSA_INVALID_EVENT) WSACloseEvent(net_event);
    if (wake != nullptr) CloseHandle(wake);
  }
};

}  // namespace

Result<int> ConnectOne(const Context& ctx, const addrinfo* ai, const std::string& address,
                       std::chrono::seconds keepalive) {
  Attempt a;
  a.s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (a.s == INVALID_SOCKET) {
    return net::SocketError("dial tcp " + address + ": socket", WSAGetLastError());
  }
  SetOptions(a.s, keepalive);
  a.net_event = WSACreateEvent();
  a.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (a.net_event == WSA_INVALID_EVENT || a.wake == nullptr) {
    return net::SocketError("dial tcp " + address + ": socket", WSAGetLastError());
  }
  // Makes the socket non-blocking: connect returns at once and FD_CONNECT says how
  // it ended.
  if (WSAEventSelect(a.s, a.net_event, FD_CONNECT) != 0) {
    return net::SocketError("dial tcp " + address + ": socket", WSAGetLastError());
  }
  int err = 0;
  if (::connect(a.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return ConnectError(address, err);
    HANDLE wake = a.wake;
    auto reg = ctx.OnCancel([wake] { SetEvent(wake); });
    for (;;) {
      int ms = PollTimeoutMs(ctx.Deadline());
      DWORD timeout = ms < 0 ? WSA_INFINITE : static_cast<DWORD>(ms);
      WSAEVENT events[2] = {a.net_event, a.wake};
      DWORD w = WSAWaitForMultipleEvents(2, events, FALSE, timeout, FALSE);
      if (w == WSA_WAIT_EVENT_0) {
        WSANETWORKEVENTS ne{};
        if (WSAEnumNetworkEvents(a.s, a.net_event, &ne) != 0) {
          return ConnectError(address, WSAGetLastError());
        }
        if (ne.lNetworkEvents & FD_CONNECT) {
          err = ne.iErrorCode[FD_CONNECT_BIT];
          break;
        }
        continue;
      }
      if (w == WSA_WAIT_FAILED) return ConnectError(address, WSAGetLastError());
      if (ctx.Done() || w == WSA_WAIT_TIMEOUT) {
        reg.Reset();
        return Error::Wrap("dial tcp " + address + ": %w", CtxError(ctx));
      }
    }
  }
  if (err != 0) return ConnectError(address, err);
  // The connection's own event takes over readiness from here.
  WSAEventSelect(a.s, nullptr, 0);
  SOCKET s = a.s;
  a.s = INVALID_SOCKET;
  return static_cast<int>(s);
}

Error LookupError(const std::string& host, int rc) {
  switch (rc) {
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_DATA:
    case WSANO_RECOVERY:
      return Error("dial tcp: lookup " + host + ": no such host", ErrorKind::no_such_host);
    default:
      return Error::Wrap("dial tcp: lookup " + host + ": %w", net::SocketError("getaddrinfo", rc));
  }
}

}  // namespace vq::tlscfg::detail
