#include "tools/tlsbridge/tls_bridge.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/conn_socket.h"

namespace vq::tlsbridge {
namespace {

// What one direction holds between its read and its write; also the read-ahead of a
// TLS end, so one recv can fill it.
constexpr std::size_t kChunk = 256 * 1024;
// The records of one chunk with their headers and tags go out in one send.
constexpr int kSendBuffer = kChunk + 32 * 1024;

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

class TlsEndpoint final : public Endpoint {
 public:
  explicit TlsEndpoint(TlsEnd end)
      : conn_(std::move(end.conn)),
        ssl_(conn_->NativeSSL()),
        fd_(conn_->NonBlocking()->Descriptor()),
        buffered_(std::move(end.buffered)) {
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kChunk);
    // The buffers of the handshake are dropped so the next read takes the larger
    // one; it fails, harmlessly, while a record is half read.
    SSL_free_buffers(ssl_);
    BIO* sock = SSL_get_wbio(ssl_);
    BIO* buf = BIO_new(BIO_f_buffer());
    if (sock != nullptr && buf != nullptr && BIO_set_write_buffer_size(buf, kSendBuffer) == 1) {
      BIO_up_ref(sock);
      BIO_push(buf, sock);
      SSL_set0_wbio(ssl_, buf);  // drops the SSL's own reference to the socket BIO
      wbio_ = buf;
    } else {
      BIO_free(buf);
    }
  }

  Result<Step> Read(char* buf, std::size_t len) override {
    Step s;
    if (!buffered_.empty()) {
      s.n = std::min(len, buffered_.size());
      std::memcpy(buf, buffered_.data(), s.n);
      buffered_.erase(0, s.n);
    }
    while (s.n < len) {
      std::size_t got = 0;
      int rc = Call([&] { return SSL_read_ex(ssl_, buf + s.n, len - s.n, &got); });
      if (rc > 0) {
        s.n += got;
        continue;
      }
      VQ_ASSIGN_OR_RETURN(s.want, Stopped(rc, "read"));
      if (s.want == Want::none) s.eof = true;
      break;
    }
    return s;
  }

  Result<Step> Write(const char* data, std::size_t len) override {
    Step s;
    int rc = Call([&] { return SSL_write_ex(ssl_, data, len, &s.n); });
    if (rc > 0) return s;
    VQ_ASSIGN_OR_RETURN(s.want, Stopped(rc, "write"));
    if (s.want == Want::none) return Error("tls write: the connection was closed");
    return s;
  }

  Result<Step> CloseWrite() override {
    // Once sent, a second SSL_shutdown would wait for the peer's close_notify.
    if (shutdown_sent_) return Flush();
    // 0: our close_notify is out, the peer's has not come; enough for a half-close.
    int rc = Call([&] { return SSL_shutdown(ssl_) >= 0 ? 1 : -1; });
    if (rc > 0) {
      shutdown_sent_ = true;
      return Flush();
    }
    VQ_ASSIGN_OR_RETURN(Want w, Stopped(rc, "shutdown"));
    if (w == Want::none) return Error("tls shutdown: the connection was closed");
    return Step{.want = w};
  }

  Result<Step> Flush() override {
    if (wbio_ == nullptr || BIO_wpending(wbio_) == 0) return Step{};
    net::ClearSocketError();
    if (BIO_flush(wbio_) > 0) return Step{};
    if (BIO_should_retry(wbio_)) return Step{.want = Want::write};
    return net::SocketError("write", net::LastSocketError());
  }

  int ReadFd() const override { return fd_; }
  int WriteFd() const override { return fd_; }
  void Kill() override { conn_->ForceClose(); }

 private:
  // SSL_get_error wants the thread's error queue empty before each call. It is
  // emptied once when the bridge starts and after every call that failed (clearing
  // it before each of the many small calls costs more than they do).
  template <typename Op>
  int Call(Op op) {
    net::ClearSocketError();
    return op();
  }

  // After a call that did not succeed: what it waits for, none at the end of the
  // stream, or the failure.
  Result<Want> Stopped(int rc, const char* what) {
    int saved_errno = net::LastSocketError();
    struct Clear {
      ~Clear() { ERR_clear_error(); }
    } clear;
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return Want::read;
      case SSL_ERROR_WANT_WRITE:
        return Want::write;
      case SSL_ERROR_ZERO_RETURN:
        return Want::none;
      case SSL_ERROR_SYSCALL:
        if (saved_errno == 0) return Want::none;
        return net::SocketError(what, saved_errno);
      default: {
        unsigned long e = ERR_get_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        return Error(std::string("tls ") + what + ": " + (reason ? reason : "TLS failure"));
      }
    }
  }

  const std::shared_ptr<tlscfg::TlsConn> conn_;
  SSL* const ssl_;
  const int fd_;
  BIO* wbio_ = nullptr;  // owned by the SSL object
  std::string buffered_;
  bool shutdown_sent_ = false;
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

std::unique_ptr<Endpoint> MakeEndpoint(End end) {
  if (auto* t = std::get_if<TlsEnd>(&end)) return std::make_unique<TlsEndpoint>(std::move(*t));
  return std::make_unique<FdEndpoint>(std::get<FdEnd>(end));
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
  ERR_clear_error();
  auto ea = MakeEndpoint(std::move(a));
  auto eb = MakeEndpoint(std::move(b));
  Status st = Run(*ea, *eb);
  ea->Kill();
  eb->Kill();
  return st;
}

}  // namespace vq::tlsbridge
