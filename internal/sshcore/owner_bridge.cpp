#include "internal/sshcore/owner_bridge.h"

#ifndef _WIN32
#include <poll.h>  // on Windows the winsock2.h that libssh.h includes has it
#endif

#include <cstring>

#include "internal/base/assert.h"
#include "internal/base/conn_socket.h"
#include "internal/sshcore/buffered_conn.h"
#include "internal/sshcore/conn_bridge.h"

namespace vq::sshcore {
namespace {

using Wait = TryStep::Wait;

// Our descriptors are ints, which hold a SOCKET's 32 significant bits on Windows:
// widen without sign extension.
socket_t libsshSocket(int fd) { return static_cast<socket_t>(static_cast<unsigned int>(fd)); }

short pollEvents(Wait w) {
  switch (w) {
    case Wait::readable:
      return POLLIN;
    case Wait::writable:
      return POLLOUT;
    case Wait::none:
      break;
  }
  return 0;
}

}  // namespace

// One side of the bridge: a connection, its face, and the events it is polled for.
struct OwnerBridge::End {
  std::shared_ptr<Conn> conn;
  NonBlockingConn* face = nullptr;
  OwnerBridge* bridge = nullptr;
  short registered = 0;          // the events the event loop polls it for; 0: not in the loop
  Wait flush_wait = Wait::none;  // the last flush left bytes held: it waits for this

  // Sends what the connection holds of what was written to it.
  Status flush() {
    if (flush_wait != Wait::none) return Ok();
    VQ_ASSIGN_OR_RETURN(TryStep f, face->TryFlush());
    flush_wait = f.wait;
    return Ok();
  }
};

// Bytes from one end to the other through a buffer of kChunk.
struct OwnerBridge::Direction {
  End& from;
  End& to;
  std::vector<char> buf = std::vector<char>(kChunk);
  std::size_t begin = 0;  // unwritten bytes are [begin, end)
  std::size_t end = 0;
  Wait read_wait = Wait::none;   // the last read would have blocked on this
  Wait write_wait = Wait::none;  // the last write (or half-close) would have blocked on this
  bool eof = false;              // `from` has ended
  bool closed = false;           // and that end reached `to`

  Direction(End& f, End& t) : from(f), to(t) {}

  bool wantsRead() const { return !eof && end < buf.size(); }
  bool wantsWrite() const { return begin < end || (eof && !closed); }

  // One round of reading and writing; true when something moved. A failure is
  // returned as is.
  Result<bool> step() {
    bool moved = false;
    if (wantsRead() && read_wait == Wait::none) {
      VQ_ASSIGN_OR_RETURN(TryStep r, from.face->TryRead(buf.data() + end, buf.size() - end));
      end += r.n;
      read_wait = r.wait;
      if (r.eof) eof = true;
      moved = moved || r.n > 0 || r.eof;
    }
    if (begin < end && write_wait == Wait::none) {
      // A short write left its rest at the front: it is offered again first.
      VQ_ASSIGN_OR_RETURN(TryStep w,
                          to.face->TryWrite(std::string_view(buf.data() + begin, end - begin)));
      begin += w.n;
      write_wait = w.wait;
      moved = moved || w.n > 0;
      if (begin == end) {
        begin = end = 0;
      } else if (end == buf.size()) {
        // Room again for reading. The rest is offered again from its new place, which
        // a TLS connection allows (it is set up so).
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
    }
    if (eof && !closed && begin == end && write_wait == Wait::none) {
      VQ_ASSIGN_OR_RETURN(TryStep c, to.face->TryCloseWrite());
      write_wait = c.wait;
      closed = c.wait == Wait::none;
      moved = moved || closed;
    }
    return moved;
  }

  // The end became ready for these events.
  void ready(const End& e, int revents) {
    bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    bool writable = (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    auto clears = [&](Wait w) {
      return (w == Wait::readable && readable) || (w == Wait::writable && writable);
    };
    if (&e == &from && clears(read_wait)) read_wait = Wait::none;
    if (&e == &to && clears(write_wait)) write_wait = Wait::none;
  }

  short wanted(const End& e) const {
    short ev = 0;
    if (&e == &from && wantsRead()) ev |= pollEvents(read_wait);
    if (&e == &to && wantsWrite()) ev |= pollEvents(write_wait);
    return ev;
  }
};

Result<std::unique_ptr<OwnerBridge>> OwnerBridge::Start(std::shared_ptr<Conn> conn) {
  VQ_ASSIGN_OR_RETURN(auto fds, OpenLibsshPair());
  return std::unique_ptr<OwnerBridge>(
      new OwnerBridge(std::move(conn), net::AdoptSocket(fds.second), fds.first));
}

OwnerBridge::OwnerBridge(std::shared_ptr<Conn> conn, std::shared_ptr<Conn> local, int libssh_fd)
    : tunnel_(new End), local_(new End), libssh_fd_(libssh_fd) {
  tunnel_->face = conn->NonBlocking();
  tunnel_->conn = std::move(conn);
  local_->face = local->NonBlocking();
  local_->conn = std::move(local);
  tunnel_->bridge = local_->bridge = this;
  in_ = std::make_unique<Direction>(*tunnel_, *local_);
  out_ = std::make_unique<Direction>(*local_, *tunnel_);
}

OwnerBridge::~OwnerBridge() {
  Detach();
  Cut();
  if (libssh_fd_ >= 0) net::CloseSocket(libssh_fd_);
}

int OwnerBridge::TakeLibsshFd() {
  int fd = libssh_fd_;
  libssh_fd_ = -1;
  return fd;
}

void OwnerBridge::Attach(ssh_event event) {
  event_ = event;
  Turn();
}

void OwnerBridge::Detach() {
  if (event_ == nullptr) return;
  for (End* e : {tunnel_.get(), local_.get()}) {
    if (e->registered != 0) ssh_event_remove_fd(event_, libsshSocket(e->face->Descriptor()));
    e->registered = 0;
  }
  event_ = nullptr;
}

void OwnerBridge::Cut() {
  over_ = true;
  local_->conn->ForceClose();
  ForceCloseConn(tunnel_->conn);
}

void OwnerBridge::Turn() {
  move();
  if (event_ == nullptr) return;
  arm(*tunnel_);
  arm(*local_);
}

void OwnerBridge::Finish() {
  VQ_ASSERT(event_ == nullptr);
  // Every wait left from the last poll is stale: each end is tried once more.
  for (Direction* d : {in_.get(), out_.get()}) {
    for (const End* e : {tunnel_.get(), local_.get()}) d->ready(*e, POLLIN | POLLOUT);
  }
  move();
}

void OwnerBridge::move() {
  if (over_) return;
  for (;;) {
    auto in = in_->step();
    auto out = out_->step();
    if (!in || !out) {
      // The side that failed is gone; the other must hear of it now, not at its
      // next write.
      Cut();
      return;
    }
    if (in_->closed && out_->closed) {
      Cut();
      return;
    }
    if (*in || *out) continue;
    // Nothing more moves for now: what the connections hold (a TLS connection's
    // records) goes out before the poll, in one send.
    if (!tunnel_->flush() || !local_->flush()) Cut();
    return;
  }
}

short OwnerBridge::wanted(const End& end) const {
  if (over_) return 0;
  return static_cast<short>(in_->wanted(end) | out_->wanted(end) | pollEvents(end.flush_wait));
}

void OwnerBridge::arm(End& end) {
  short ev = wanted(end);
  if (ev == end.registered) return;
  socket_t fd = libsshSocket(end.face->Descriptor());
  // libssh offers no way to change the events of a descriptor it polls: it is
  // registered again. Nothing wanted, it leaves the loop (Windows' select-based poll
  // would report it readable for nothing, again and again).
  if (end.registered != 0) ssh_event_remove_fd(event_, fd);
  end.registered = 0;
  if (ev != 0 && ssh_event_add_fd(event_, fd, ev, &OwnerBridge::onReady, &end) == SSH_OK) {
    end.registered = ev;
  }
}

int OwnerBridge::onReady(socket_t, int revents, void* userdata) {
  End& end = *static_cast<End*>(userdata);
  OwnerBridge& b = *end.bridge;
  b.in_->ready(end, revents);
  b.out_->ready(end, revents);
  if (end.flush_wait == Wait::writable && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
    end.flush_wait = Wait::none;
  }
  b.move();
  return 0;
}

}  // namespace vq::sshcore
