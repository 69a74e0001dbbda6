// Carries a connection (the relay tunnel) to a local socket that libssh can own.
//
// libssh serves a descriptor, not a vq::Conn: one end of a socket pair goes to
// libssh, which closes it itself, and two pump threads copy between the other end
// and the connection. A cut never touches libssh's descriptor by number (it may have
// been closed and reused): it shuts down the pump side and the connection instead,
// which libssh then sees as the end of its stream.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::sshcore {

// Two connected local stream sockets, libssh's first and non-blocking, with buffers
// sized for the pumps (conn_bridge_posix.cpp, conn_bridge_windows.cpp).
Result<std::pair<int, int>> OpenLibsshPair();

class ConnBridge {
 public:
  // Starts the pumps. The descriptor for libssh is non-blocking; its ownership passes
  // with TakeLibsshFd().
  static Result<std::unique_ptr<ConnBridge>> Start(std::shared_ptr<Conn> conn);

  ~ConnBridge();
  ConnBridge(const ConnBridge&) = delete;
  ConnBridge& operator=(const ConnBridge&) = delete;

  int TakeLibsshFd();

  // Ends both directions at once: safe from any thread, more than once. A pump
  // failure (a broken or force-closed connection, a passed deadline on it) cuts as
  // well, and so does the end of both directions; the end of one is passed on to the
  // other side as a half-close.
  void Cut();

 private:
  ConnBridge(std::shared_ptr<Conn> conn, std::shared_ptr<Conn> local, int libssh_fd)
      : conn_(std::move(conn)), local_(std::move(local)), libssh_fd_(libssh_fd) {}
  void pump(Conn& from, Conn& to);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Conn> local_;
  int libssh_fd_;
  std::atomic<int> ended_{0};  // directions that ended cleanly
  std::thread in_;
  std::thread out_;
};

}  // namespace vq::sshcore
