// Lets a libssh session read and write the tunnel itself, on the owner thread: no
// socket pair, no second copy of every byte, no system call of its own per chunk.
//
// libssh polls the connection's descriptor as its own socket and reads and writes
// through the connection's non-blocking face (our libssh's ssh_set_socket_io). Two
// things the descriptor cannot show are the transport's to handle around each poll:
// input a TLS connection has already taken off the socket (read now, without waiting
// for a poll that would never report it), and records it holds to send them together
// (sent before the poll, which then waits for writable while some are left). libssh
// never closes the descriptor: the connection is ended by Cut, or after the session
// is gone by Finish.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <optional>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::sshcore {

class OwnerTransport {
 public:
  // conn->NonBlocking() must not be null.
  explicit OwnerTransport(std::shared_ptr<Conn> conn);
  ~OwnerTransport();
  OwnerTransport(const OwnerTransport&) = delete;
  OwnerTransport& operator=(const OwnerTransport&) = delete;

  // The descriptor to give ssh_bind_accept_fd: libssh polls it but never closes it.
  int Descriptor() const;

  // Right after ssh_bind_accept_fd: the session reads and writes through the
  // connection from now on.
  Status Attach(ssh_session session);
  // The event that polls the session (it outlives this or sees Detach first): it
  // also polls for writable while the connection holds records it could not send.
  void Poll(ssh_event event) { event_ = event; }
  void Detach();

  // Before each poll, on the owner thread outside the event's callbacks: reads what
  // the connection holds unseen by the poll, sends what it holds of what libssh
  // wrote, and polls for writable while some is left. True when input may still be
  // held unseen, or when that read ended the session: the poll must not wait.
  bool Turn();

  // A read or write of the connection has failed (libssh has heard of it too).
  bool Failed() const { return failed_; }

  // After the session has let go: what libssh wrote last (its disconnect) and the
  // end of the stream go out if the connection takes them now; then the cut.
  void Finish();

  // Ends the connection at once, both ways.
  void Cut();

 private:
  static int onRead(void* buf, std::uint32_t len, void* userdata);
  static int onWrite(const void* buf, std::uint32_t len, void* userdata);
  static int onWritable(socket_t fd, int revents, void* userdata);
  // Sends what the connection holds; its wait is kept for arm().
  void flush();
  // Registers the descriptor for writable with the event while a flush or a read
  // waits for it, and takes it out again once nothing does.
  void arm();

  std::shared_ptr<Conn> conn_;
  NonBlockingConn* face_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  bool more_input_ = false;        // the last read filled libssh's buffer: more may be held
  bool read_wants_write_ = false;  // TLS must send before it can read on
  bool written_ = false;           // written to since the last flush
  bool flush_waits_ = false;       // the last flush left records held
  bool polled_writable_ = false;   // registered with the event for POLLOUT
  bool failed_ = false;
};

}  // namespace vq::sshcore
