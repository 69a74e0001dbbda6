// Carries a connection that has a non-blocking face (the relay tunnel) to libssh's
// descriptor from the libssh owner thread itself, in the same ssh_event loop as the
// session: no pump threads, no hand-off between threads for every chunk.
//
// libssh serves a descriptor, so one end of a socket pair goes to libssh as with
// ConnBridge; the owner polls the other end and the connection's socket next to
// libssh's own and moves bytes both ways in large chunks whenever one of them is
// ready. Each direction stops reading while its buffer cannot go on (the socket pair
// or the connection is full), so neither side's back-pressure is lost. Whenever
// nothing more can move, both sides are flushed (a TLS connection holds its records
// to send them together), and a flush left pending is polled for writable. An end on
// either side reaches the other as a half-close while the other direction goes on; a
// failure, or the end of both directions, cuts both.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::sshcore {

class OwnerBridge {
 public:
  // conn->NonBlocking() must not be null. The descriptor for libssh is non-blocking;
  // its ownership passes with TakeLibsshFd().
  static Result<std::unique_ptr<OwnerBridge>> Start(std::shared_ptr<Conn> conn);

  ~OwnerBridge();
  OwnerBridge(const OwnerBridge&) = delete;
  OwnerBridge& operator=(const OwnerBridge&) = delete;

  int TakeLibsshFd();

  // Registers the two descriptors with `event`, which must outlive the bridge or
  // see Detach() first. Their callbacks move bytes; they never call libssh, so they
  // may also run from the polls libssh makes inside its own calls.
  void Attach(ssh_event event);
  void Detach();

  // Moves everything that can move without waiting, then polls each descriptor for
  // just what its waiting direction needs. Only on the owner thread and outside the
  // event's callbacks (it changes the event's set).
  void Turn();

  // The last turn, after libssh has let go of its descriptor: moves what can move
  // now without waiting for a poll, which would never report what libssh wrote
  // last (its disconnect). Only after Detach().
  void Finish();

  // The bridge has ended (cut, failed, or both directions over).
  bool Over() const { return over_; }

  // Ends both directions at once: both sides are shut down.
  void Cut();

  // Reads and writes per call at most, and what each direction holds at most.
  static constexpr std::size_t kChunk = 256 * 1024;

 private:
  struct End;
  struct Direction;

  OwnerBridge(std::shared_ptr<Conn> conn, std::shared_ptr<Conn> local, int libssh_fd);
  // Moves bytes until nothing can move; cuts both on failure or at the end of both
  // directions.
  void move();
  void arm(End& end);
  short wanted(const End& end) const;
  static int onReady(socket_t fd, int revents, void* userdata);

  std::unique_ptr<End> tunnel_;
  std::unique_ptr<End> local_;
  std::unique_ptr<Direction> in_;   // tunnel -> libssh
  std::unique_ptr<Direction> out_;  // libssh -> tunnel
  int libssh_fd_;
  ssh_event event_ = nullptr;
  bool over_ = false;
};

}  // namespace vq::sshcore
