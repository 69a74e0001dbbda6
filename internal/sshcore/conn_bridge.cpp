#include "internal/sshcore/conn_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vq::sshcore {
namespace {

// Large enough that one pump turn carries several full SSH packets and a 2 MiB
// channel window drains in a few turns.
constexpr std::size_t kPumpChunk = 256 * 1024;
constexpr int kSocketBuffer = 2 * 1024 * 1024;

}  // namespace

Result<std::unique_ptr<ConnBridge>> ConnBridge::Start(std::shared_ptr<Conn> conn) {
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
  std::unique_ptr<ConnBridge> b(new ConnBridge(conn, net::AdoptSocket(fds[1]), fds[0]));
  ConnBridge* self = b.get();
  b->in_ = std::thread([self] { self->pump(*self->conn_, *self->local_); });
  b->out_ = std::thread([self] { self->pump(*self->local_, *self->conn_); });
  return b;
}

ConnBridge::~ConnBridge() {
  Cut();
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
  if (libssh_fd_ >= 0) ::close(libssh_fd_);
}

int ConnBridge::TakeLibsshFd() {
  int fd = libssh_fd_;
  libssh_fd_ = -1;
  return fd;
}

void ConnBridge::Cut() {
  local_->ForceClose();
  CloseConnNow(conn_);
}

void ConnBridge::pump(Conn& from, Conn& to) {
  std::vector<char> buf(kPumpChunk);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) break;
    if (!to.Write(std::string_view(buf.data(), *n))) break;
  }
  Cut();
}

}  // namespace vq::sshcore
