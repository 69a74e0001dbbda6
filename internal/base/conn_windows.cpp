
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <mutex>

#include "internal/base/assert.h"
#include "internal/base/conn_socket.h"
#include "internal/base/sys_error.h"

namespace vq::net {
namespace {

SOCKET ToSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Winsock reports readiness as network events on one event object per socket, and
// WSAEnumNetworkEvents both reads and clears them. Reader and writer share that
// object, so whichever wakes first takes the events for both: it counts them per
// direction and wakes the other waiter, which compares the count with the mark it
// took before its call. A wait therefore never misses an event that arrived after
// the call it follows, and a call that still would block re-arms its event.
class WinSocket final : public Socket {
 public:
  explicit WinSocket(SOCKET s) : s_(s), net_event_(WSACreateEvent()) {
    VQ_ASSERT(net_event_ != WSA_INVALID_EVENT);
    for (HANDLE& e : wake_) {
      e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      VQ_ASSERT(e != nullptr);
    }
    // Also makes the socket non-blocking for good.
    WSAEventSelect(s_, net_event_, FD_READ | FD_WRITE | FD_CLOSE);
  }
  ~WinSocket() override {
    ::closesocket(s_);
    WSACloseEvent(net_event_);
    for (HANDLE e : wake_) CloseHandle(e);
  }

  int fd() const override { return static_cast<int>(s_); }

  Result<IoStep> Recv(char* buf, std::size_t len) override {
    int n = ::recv(s_, buf, static_cast<int>(std::min<std::size_t>(len, INT_MAX)), 0);
    if (n >= 0) return IoStep{static_cast<std::size_t>(n), false};
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return IoStep{0, true};
    return SocketError("read", err);
  }

  Result<IoStep> Send(std::string_view data) override {
    int n =
        ::send(s_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
    if (n >= 0) return IoStep{static_cast<std::size_t>(n), false};
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return IoStep{0, true};
    return SocketError("write", err);
  }

  Status ShutdownWrite() override {
    if (::shutdown(s_, SD_SEND) != 0) return SocketError("shutdown", WSAGetLastError());
    return Ok();
  }

  void SetDeadline(Dir d, Deadline t) override {
    deadlines_.Set(d, t);
    MutexLock lk(mu_);
    SetEvent(wake_[static_cast<int>(d)]);
  }

  WaitMark Mark() override {
    MutexLock lk(mu_);
    return WaitMark{seen_};
  }

  Status Wait(Dir ready, Dir deadline, const WaitMark& since) override {
    const int r = static_cast<int>(ready);
    const HANDLE wake = wake_[static_cast<int>(deadline)];
    for (;;) {
      {
        // Checked and re-armed under mu_, which every SetEvent takes too: a wake-up
        // given after this point stays signalled for the wait below.
        MutexLock lk(mu_);
        if (closed_.load()) return ClosedConnError();
        if (seen_[r] != since.seen[r]) return Ok();
        ResetEvent(wake);
      }
      VQ_ASSIGN_OR_RETURN(auto left, deadlines_.Left(deadline));
      DWORD timeout = left ? static_cast<DWORD>(left->count()) : WSA_INFINITE;
      WSAEVENT events[2] = {net_event_, wake};
      DWORD w = WSAWaitForMultipleEvents(2, events, FALSE, timeout, FALSE);
      if (w == WSA_WAIT_FAILED) return SocketError("wait", WSAGetLastError());
      if (w == WSA_WAIT_EVENT_0) TakeNetworkEvents();
    }
  }

  void ForceClose() override {
    MutexLock lk(mu_);
    if (closed_.exchange(true)) return;
    ::shutdown(s_, SD_BOTH);
    for (HANDLE e : wake_) SetEvent(e);
  }

  bool Closed() const override { return closed_.load(); }

 private:
  void TakeNetworkEvents() {
    MutexLock lk(mu_);
    WSANETWORKEVENTS ne{};
    // A failure here leaves nothing to learn: let both directions retry their calls,
    // which report the socket's error.
    long got = WSAEnumNetworkEvents(s_, net_event_, &ne) == 0 ? ne.lNetworkEvents : FD_CLOSE;
    bool any = false;
    if (got & (FD_READ | FD_CLOSE)) {
      ++seen_[static_cast<int>(Dir::read)];
      any = true;
    }
    if (got & (FD_WRITE | FD_CLOSE)) {
      ++seen_[static_cast<int>(Dir::write)];
      any = true;
    }
    if (any) {
      for (HANDLE e : wake_) SetEvent(e);
    }
  }

  const SOCKET s_;
  const WSAEVENT net_event_;
  // One per deadline direction: a deadline change, a forced close, or readiness
  // taken by the other waiter.
  HANDLE wake_[2];
  std::atomic<bool> closed_{false};
  Mutex mu_;
  std::array<std::uint64_t, 2> seen_ VQ_GUARDED_BY(mu_){};
  Deadlines deadlines_;
};

// The system's text for a socket error code, lower-cased at the start like our
// own messages; "Windows error N" where the system has none.
std::string CodeText(int code) {
  std::string text = WinError("", static_cast<unsigned long>(code)).message().substr(2);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::unique_ptr<Socket> Socket::Adopt(int fd) {
  StartSockets();
  SOCKET s = ToSocket(fd);
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  BOOL one = TRUE;
  // Fails harmlessly off TCP.
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return std::make_unique<WinSocket>(s);
}

void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // Without it every socket call fails with WSANOTINITIALISED, which says why.
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int LastSocketError() { return WSAGetLastError(); }
void ClearSocketError() { WSASetLastError(0); }

Error SocketError(std::string_view what, int code) {
  ErrorKind kind = ErrorKind::other;
  switch (code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      kind = ErrorKind::reset;
      break;
    case WSAECONNREFUSED:
      kind = ErrorKind::refused;
      break;
    case WSAETIMEDOUT:
      kind = ErrorKind::timeout;
      break;
    default:
      break;
  }
  std::string text(what);
  text += ": ";
  text += CodeText(code);
  return Error(std::move(text), kind);
}

void CloseSocket(int fd) { ::closesocket(ToSocket(fd)); }

// Windows has no local socket pair: two TCP sockets over loopback, the accepted one
// checked to be our own connection and not another local program's.
Result<std::pair<int, int>> SocketPairFds() {
  StartSockets();
  auto fail = [](const char* what) {
    return SocketError(std::string("socketpair: ") + what, WSAGetLastError());
  };
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return fail("socket");
  struct Closer {
    SOCKET& s;
    ~Closer() {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
  } close_listener{listener};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, 1) != 0) {
    return fail("listen");
  }
  SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (client == INVALID_SOCKET) return fail("socket");
  Closer close_client{client};
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("connect");
  sockaddr_in mine{};
  len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return fail("connect");
  for (;;) {
    sockaddr_in peer{};
    len = sizeof peer;
    SOCKET server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (server == INVALID_SOCKET) return fail("accept");
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      SOCKET c = client;
      client = INVALID_SOCKET;
      return std::make_pair(static_cast<int>(c), static_cast<int>(server));
    }
    ::closesocket(server);
  }
}

}  // namespace vq::net
