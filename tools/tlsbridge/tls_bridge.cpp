#include "tools/tlsbridge/tls_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "internal/base/conn_socket.h"

namespace vq::tlsbridge {
namespace {

// What one direction holds between its read and its write.
constexpr std::size_t kChunk = 256 * 1024;

// Why a call stopped: `none` when it may be called again at once.
enum class Want { none, read, write };

struct Step {
  std::size_t n = 0;
  bool eof = false;
  Want want = Want::none;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Fills buf from the start; stops when it is full (want none), when nothing more
  // is ready, or at the end of the stream.
  virtual Result<Step> Read(char* buf, std::size_t len) = 0;
  virtual Result<Step> Write(const char* data, std::size_t len) = 0;
  // Passes the end on; Ok with want none once done.
  virtual Result<Step> CloseWrite() = 0;
  // Sends what was written but is still held here; want write while some is left.
  virtual Result<Step> Flush() { return Step{}; }
  virtual int ReadFd() const = 0;
  virtual int WriteFd() const = 0;
  virtual void Kill() {}
};

// A connection's non-blocking face; a TLS one reads ahead and holds its records
// until flushed.
class ConnEndpoint final : public Endpoint {
 public:
  ConnEndpoint(std::shared_ptr<Conn> conn, NonBlockingConn* face)
      : conn_(std::move(conn)), face_(face), fd_(face_->Descriptor()) {}

  Result<Step> Read(char* buf, std::size_t len) override {
    VQ_ASSIGN_OR_RETURN(TryStep r, face_->TryRead(buf, len));
    return Step{.n = r.n, .eof = r.eof, .want = WantOf(r.wait)};
  }

  Result<Step> Write(const char* data, std::size_t len) override {
    VQ_ASSIGN_OR_RETURN(TryStep r, face_->TryWrite(std::string_view(data, len)));
    return Step{.n = r.n, .want = WantOf(r.wait)};
  }

  Result<Step> CloseWrite() override { return Waited(face_->TryCloseWrite()); }
  Result<Step> Flush() override { return Waited(face_->TryFlush()); }

  int ReadFd() const override { return fd_; }
  int WriteFd() const override { return fd_; }
  void Kill() override { conn_->ForceClose(); }

 private:
  static Want WantOf(TryStep::Wait w) {
    return w == TryStep::Wait::readable   ? Want::read
           : w == TryStep::Wait::writable ? Want::write
                                          : Want::none;
  }
  static Result<Step> Waited(Result<TryStep> r) {
    if (!r) return r.error();
    return Step{.want = WantOf(r->wait)};
  }

  const std::shared_ptr<Conn> conn_;
  NonBlockingConn* const face_;
  const int fd_;
};

class FdEndpoint final : public Endpoint {
 public:
  explicit FdEndpoint(FdEnd end) : in_(end.in), out_(end.out) {
    // Pipes keep their size: 1 MiB ones bought no throughput here and delayed a
    // 3 MB screenshot by some 70 ms.
    for (int fd : {in_, out_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Result<Step> Read(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::read(in_, buf, len);
      if (n > 0) {
        // A short read has most likely emptied the source: poll before the next.
        return Step{.n = static_cast<std::size_t>(n),
                    .want = static_cast<std::size_t>(n) < len ? Want::read : Want::none};
      }
      if (n == 0) return Step{.eof = true};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step{.want = Want::read};
      return net::SocketError("read", errno);
    }
  }

  Result<Step> Write(const char* data, std::size_t len) override {
    for (;;) {
      ssize_t n = ::write(out_, data, len);
      if (n >= 0) return Step{.n = static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step{.want = Want::write};
      return net::SocketError("write", errno);
    }
  }

  Result<Step> CloseWrite() override {
    // A socket (perhaps also open as `in`, or as another descriptor) is shut down;
    // a pipe ends when its last writer is closed.
    if (::shutdown(out_, SHUT_WR) != 0 && errno != ENOTSOCK) {
      return net::SocketError("shutdown", errno);
    }
    if (out_ != in_) ::close(out_);
    out_ = -1;
    return Step{};
  }

  int ReadFd() const override { return in_; }
  int WriteFd() const override { return out_; }

 private:
  const int in_;
  int out_;
};

Result<std::unique_ptr<Endpoint>> MakeEndpoint(End end) {
  if (auto* c = std::get_if<ConnEnd>(&end)) {
    NonBlockingConn* face = c->conn ? c->conn->NonBlocking() : nullptr;
    if (face == nullptr) return Error("bridge: the connection has no non-blocking face");
    return std::unique_ptr<Endpoint>(std::make_unique<ConnEndpoint>(std::move(c->conn), face));
  }
  return std::unique_ptr<Endpoint>(std::make_unique<FdEndpoint>(std::get<FdEnd>(end)));
}

struct Direction {
  Endpoint* src;
  Endpoint* dst;
  std::unique_ptr<char[]> buf{new char[kChunk]};
  std::size_t start = 0, end = 0;  // the bytes read and not yet written
  bool src_ended = false;
  bool closed = false;  // the end was passed on
  Want src_wants = Want::none, dst_wants = Want::none;

  // One turn: read what fits, write what is held, pass the end on. True when
  // anything moved.
  Result<bool> Turn() {
    bool moved = false;
    if (!src_ended && end < kChunk && src_wants == Want::none) {
      VQ_ASSIGN_OR_RETURN(Step s, src->Read(buf.get() + end, kChunk - end));
      end += s.n;
      src_ended = s.eof;
      src_wants = s.want;
      moved = moved || s.n > 0 || s.eof;
    }
    while (start < end && dst_wants == Want::none) {
      VQ_ASSIGN_OR_RETURN(Step s, dst->Write(buf.get() + start, end - start));
      start += s.n;
      dst_wants = s.want;
      moved = moved || s.n > 0;
    }
    if (start == end) start = end = 0;
    if (src_ended && end == 0 && !closed && dst_wants == Want::none) {
      VQ_ASSIGN_OR_RETURN(Step s, dst->CloseWrite());
      dst_wants = s.want;
      closed = s.want == Want::none;
      moved = true;
    }
    return moved;
  }
};

// Adds fd with events to the poll set, merging with an entry already there.
void Watch(std::vector<pollfd>& fds, int fd, short events) {
  for (auto& p : fds) {
    if (p.fd == fd) {
      p.events |= events;
      return;
    }
  }
  fds.push_back(pollfd{fd, events, 0});
}

short EventsFor(Want w) { return w == Want::read ? POLLIN : w == Want::write ? POLLOUT : 0; }

// Clears the wants that fd's readiness answers (any error or hang-up answers all:
// the next call reports it).
void Answer(const pollfd& p, Want& want, int fd) {
  if (want == Want::none || p.fd != fd || p.revents == 0) return;
  short ready = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? short(POLLIN | POLLOUT) : p.revents;
  if (ready & EventsFor(want)) want = Want::none;
}

Status Run(Endpoint& a, Endpoint& b) {
  std::array<Direction, 2> dirs{Direction{.src = &a, .dst = &b}, Direction{.src = &b, .dst = &a}};
  std::array<Endpoint*, 2> ends{&a, &b};
  std::array<Want, 2> flush_wants{Want::none, Want::none};
  std::vector<pollfd> fds;
  for (;;) {
    bool moved = false;
    for (auto& d : dirs) {
      VQ_ASSIGN_OR_RETURN(bool m, d.Turn());
      moved = moved || m;
    }
    if (moved) continue;
    // Nothing more is ready: what the buffers hold goes out before waiting.
    for (int i = 0; i < 2; ++i) {
      if (flush_wants[i] != Want::none) continue;
      VQ_ASSIGN_OR_RETURN(Step s, ends[i]->Flush());
      flush_wants[i] = s.want;
    }
    bool flushed = flush_wants[0] == Want::none && flush_wants[1] == Want::none;
    if (dirs[0].closed && dirs[1].closed && flushed) return Ok();

    fds.clear();
    for (auto& d : dirs) {
      if (d.src_wants != Want::none) {
        Watch(fds, d.src_wants == Want::read ? d.src->ReadFd() : d.src->WriteFd(),
              EventsFor(d.src_wants));
      }
      if (d.dst_wants != Want::none) {
        Watch(fds, d.dst_wants == Want::read ? d.dst->ReadFd() : d.dst->WriteFd(),
              EventsFor(d.dst_wants));
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (flush_wants[i] != Want::none) Watch(fds, ends[i]->WriteFd(), POLLOUT);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return net::SocketError("poll", errno);
    }
    for (const auto& p : fds) {
      for (auto& d : dirs) {
        Answer(p, d.src_wants, d.src_wants == Want::read ? d.src->ReadFd() : d.src->WriteFd());
        Answer(p, d.dst_wants, d.dst_wants == Want::read ? d.dst->ReadFd() : d.dst->WriteFd());
      }
      for (int i = 0; i < 2; ++i) Answer(p, flush_wants[i], ends[i]->WriteFd());
    }
  }
}

}  // namespace

Status Bridge(End a, End b) {
  auto ea = MakeEndpoint(std::move(a));
  auto eb = MakeEndpoint(std::move(b));
  if (!ea || !eb) {
    if (ea) (*ea)->Kill();
    if (eb) (*eb)->Kill();
    return ea ? eb.error() : ea.error();
  }
  Status st = Run(**ea, **eb);
  (*ea)->Kill();
  (*eb)->Kill();
  return st;
}

}  // namespace vq::tlsbridge
