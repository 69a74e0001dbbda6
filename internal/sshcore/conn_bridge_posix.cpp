#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/sshcore/conn_bridge.h"

namespace vq::sshcore {
namespace {

constexpr int kSocketBuffer = 2 * 1024 * 1024;

}  // namespace

Result<std::pair<int, int>> OpenLibsshPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error(std::string("socketpair: ") + std::strerror(errno));
  }
  for (int fd : fds) {
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // libssh polls its descriptor itself; a blocking one stalled graceful cuts.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return std::make_pair(fds[0], fds[1]);
}

}  // namespace vq::sshcore
