// Windows has no local socket pair: base's loopback TCP pair, so libssh's end also
// needs TCP_NODELAY (the pump end gets it when adopted).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/base/conn_socket.h"
#include "internal/sshcore/conn_bridge.h"

namespace vq::sshcore {
namespace {

constexpr int kSocketBuffer = 2 * 1024 * 1024;

SOCKET toSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

Result<std::pair<int, int>> OpenLibsshPair() {
  VQ_ASSIGN_OR_RETURN(auto fds, net::SocketPairFds());
  for (int fd : {fds.first, fds.second}) {
    int size = kSocketBuffer;
    const char* opt = reinterpret_cast<const char*>(&size);
    ::setsockopt(toSocket(fd), SOL_SOCKET, SO_SNDBUF, opt, sizeof size);
    ::setsockopt(toSocket(fd), SOL_SOCKET, SO_RCVBUF, opt, sizeof size);
  }
  SOCKET libssh = toSocket(fds.first);
  BOOL nodelay = TRUE;
  ::setsockopt(libssh, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
               sizeof nodelay);
  // libssh polls its descriptor itself; a blocking one stalled graceful cuts.
  u_long on = 1;
  if (::ioctlsocket(libssh, FIONBIO, &on) != 0) {
    Error err = net::SocketError("socketpair: non-blocking", net::LastSocketError());
    net::CloseSocket(fds.first);
    net::CloseSocket(fds.second);
    return err;
  }
  return fds;
}

}  // namespace vq::sshcore
