// libssh's poll takes sockets only on Windows: the waker is a loopback socket pair,
// polled on one end and signalled by a byte on the other.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/base/conn_socket.h"
#include "internal/sshcore/channel_io.h"

namespace vq::sshcore {
namespace {

SOCKET toSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

Result<std::shared_ptr<OwnerWaker>> OwnerWaker::Create() {
  VQ_ASSIGN_OR_RETURN(auto fds, net::SocketPairFds());
  auto [poll_fd, signal_fd] = fds;
  u_long on = 1;
  BOOL nodelay = TRUE;
  // Neither end may block: a wake is posted from a worker that holds no lock the
  // owner waits for, and the owner drains only what is there. Without TCP_NODELAY
  // a signal sent while the previous one is unacknowledged waits for the peer's
  // delayed ACK.
  if (::ioctlsocket(toSocket(poll_fd), FIONBIO, &on) != 0 ||
      ::ioctlsocket(toSocket(signal_fd), FIONBIO, &on) != 0 ||
      ::setsockopt(toSocket(signal_fd), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&nodelay), sizeof nodelay) != 0) {
    Error err = net::SocketError("waker", net::LastSocketError());
    net::CloseSocket(poll_fd);
    net::CloseSocket(signal_fd);
    return err;
  }
  return std::shared_ptr<OwnerWaker>(new OwnerWaker(poll_fd, signal_fd));
}

OwnerWaker::~OwnerWaker() {
  net::CloseSocket(signal_fd_);
  net::CloseSocket(fd_);
}

void OwnerWaker::signal() {
  char one = 1;
  ::send(toSocket(signal_fd_), &one, 1, 0);
}

// A signal racing a drain may leave a second byte behind the first: read until
// nothing is left.
void OwnerWaker::consume() {
  char buf[64];
  while (::recv(toSocket(fd_), buf, sizeof buf, 0) == static_cast<int>(sizeof buf)) {
  }
}

}  // namespace vq::sshcore
