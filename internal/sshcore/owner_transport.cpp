#include "internal/sshcore/owner_transport.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>
#ifndef _WIN32
#include <poll.h>  // on Windows the winsock2.h that libssh.h includes has it
#endif

#include <string_view>

#include "internal/base/assert.h"
#include "internal/sshcore/buffered_conn.h"

namespace vq::sshcore {
namespace {

using Wait = TryStep::Wait;

// Our descriptors are ints, which hold a SOCKET's 32 significant bits on Windows:
// widen without sign extension.
socket_t libsshSocket(int fd) { return static_cast<socket_t>(static_cast<unsigned int>(fd)); }

OwnerTransport& transportOf(void* userdata) { return *static_cast<OwnerTransport*>(userdata); }

}  // namespace

OwnerTransport::OwnerTransport(std::shared_ptr<Conn> conn)
    : conn_(std::move(conn)), face_(conn_->NonBlocking()) {
  VQ_ASSERT(face_ != nullptr);
}

OwnerTransport::~OwnerTransport() {
  Detach();
  Cut();
}

int OwnerTransport::Descriptor() const { return face_->Descriptor(); }

Status OwnerTransport::Attach(ssh_session session) {
  ssh_socket_io_struct io{};
  io.userdata = this;
  io.read = &OwnerTransport::onRead;
  io.write = &OwnerTransport::onWrite;
  if (ssh_set_socket_io(session, &io) != SSH_OK) return Error("libssh: no transport of our own");
  session_ = session;
  // What the connection took before the session started (bytes that came with the
  // tunnel's upgrade, records TLS read with them) is no poll's to report.
  more_input_ = true;
  return Ok();
}

void OwnerTransport::Detach() {
  if (event_ != nullptr && polled_writable_) {
    ssh_event_remove_fd(event_, libsshSocket(face_->Descriptor()));
  }
  polled_writable_ = false;
  event_ = nullptr;
  session_ = nullptr;
}

int OwnerTransport::onRead(void* buf, std::uint32_t len, void* userdata) {
  OwnerTransport& t = transportOf(userdata);
  t.more_input_ = false;
  auto r = t.face_->TryRead(static_cast<char*>(buf), len);
  if (!r) {
    t.failed_ = true;
    return SSH_ERROR;
  }
  if (r->wait == Wait::writable) t.read_wants_write_ = true;
  if (r->n > 0) {
    // A TLS connection stops short of the length only when the socket has nothing
    // more; a full buffer may leave records behind that no poll reports.
    t.more_input_ = r->n == len && r->wait == Wait::none;
    return static_cast<int>(r->n);
  }
  if (r->eof) return 0;
  return SSH_AGAIN;
}

int OwnerTransport::onWrite(const void* buf, std::uint32_t len, void* userdata) {
  OwnerTransport& t = transportOf(userdata);
  // What the connection cannot take now stays with libssh, which polls for
  // writable and offers it again, first.
  auto w = t.face_->TryWrite(std::string_view(static_cast<const char*>(buf), len));
  if (!w) {
    t.failed_ = true;
    return SSH_ERROR;
  }
  if (w->n > 0) t.written_ = true;
  return static_cast<int>(w->n);
}

int OwnerTransport::onWritable(socket_t, int revents, void* userdata) {
  OwnerTransport& t = transportOf(userdata);
  if ((revents & (POLLOUT | POLLHUP | POLLERR)) == 0) return 0;
  // Only state changes here, and the connection's own calls: this may run inside
  // the polls libssh makes within its own calls, and the event's set is changed by
  // Turn alone.
  if (t.read_wants_write_) {
    t.read_wants_write_ = false;
    t.more_input_ = true;
  }
  t.flush_waits_ = false;
  t.flush();
  return 0;
}

void OwnerTransport::flush() {
  if (failed_ || flush_waits_ || !written_) return;
  auto f = face_->TryFlush();
  if (!f) {
    // libssh hears of it at its next read or write.
    failed_ = true;
    return;
  }
  flush_waits_ = f->wait != Wait::none;
  if (!flush_waits_) written_ = false;
}

bool OwnerTransport::Turn() {
  bool ended = false;
  if (session_ != nullptr && more_input_ && !failed_) {
    more_input_ = false;
    // A read that ends the session (its peer's disconnect, a broken packet) takes
    // the session's socket out of the poll set, and nothing would wake the poll.
    ended = ssh_socket_io_read_now(session_) == SSH_ERROR;
  }
  // Whatever went in, and whatever libssh wrote meanwhile, goes out before the poll.
  flush();
  arm();
  return ended || (more_input_ && !failed_);
}

void OwnerTransport::arm() {
  if (event_ == nullptr) return;
  bool want = !failed_ && (flush_waits_ || read_wants_write_);
  if (want == polled_writable_) return;
  socket_t fd = libsshSocket(face_->Descriptor());
  // Removes only our registration: libssh's own socket is the session's.
  if (polled_writable_) ssh_event_remove_fd(event_, fd);
  polled_writable_ = false;
  if (want && ssh_event_add_fd(event_, fd, POLLOUT, &OwnerTransport::onWritable, this) == SSH_OK) {
    polled_writable_ = true;
  }
}

void OwnerTransport::Finish() {
  VQ_ASSERT(event_ == nullptr);
  flush_waits_ = false;
  flush();
  if (!failed_) (void)face_->TryCloseWrite();
  Cut();
}

void OwnerTransport::Cut() { ForceCloseConn(conn_); }

}  // namespace vq::sshcore
