#include "internal/sshcore/conn_bridge.h"

#include "internal/base/conn_socket.h"
#include "internal/base/pump.h"
#include "internal/sshcore/buffered_conn.h"

namespace vq::sshcore {

Result<std::unique_ptr<ConnBridge>> ConnBridge::Start(std::shared_ptr<Conn> conn) {
  VQ_ASSIGN_OR_RETURN(auto fds, OpenLibsshPair());
  std::unique_ptr<ConnBridge> b(new ConnBridge(conn, net::AdoptSocket(fds.second), fds.first));
  ConnBridge* self = b.get();
  b->in_ = std::thread([self] { self->pump(*self->conn_, *self->local_); });
  b->out_ = std::thread([self] { self->pump(*self->local_, *self->conn_); });
  return b;
}

ConnBridge::~ConnBridge() {
  Cut();
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
  if (libssh_fd_ >= 0) net::CloseSocket(libssh_fd_);
}

int ConnBridge::TakeLibsshFd() {
  int fd = libssh_fd_;
  libssh_fd_ = -1;
  return fd;
}

void ConnBridge::Cut() {
  local_->ForceClose();
  ForceCloseConn(conn_);
}

void ConnBridge::pump(Conn& from, Conn& to) {
  // An end travels on as a half-close and the other direction goes on; a failure, or
  // the end of both directions, cuts both.
  if (!net::Pump(from, to) || ++ended_ == 2) Cut();
}

}  // namespace vq::sshcore
