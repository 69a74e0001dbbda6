#include "internal/sshcore/conn_bridge.h"

#include <string>
#include <vector>

#include "internal/base/conn_socket.h"
#include "internal/sshcore/buffered_conn.h"

namespace vq::sshcore {
namespace {

// Large enough that one pump turn carries several full SSH packets and a 2 MiB
// channel window drains in a few turns.
constexpr std::size_t kPumpChunk = 256 * 1024;

}  // namespace

Result<std::unique_ptr<ConnBridge>> ConnBridge::Start(std::shared_ptr<Conn> conn) {
  VQ_ASSIGN_OR_RETURN(auto fds, openPair());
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
  std::vector<char> buf(kPumpChunk);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) break;
    if (!to.Write(std::string_view(buf.data(), *n))) break;
  }
  Cut();
}

}  // namespace vq::sshcore
