#include "internal/tlscfg/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <atomic>

#include "internal/base/conn_socket.h"
#include "internal/base/mutex.h"

namespace vq::tlscfg {

int VerifyErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

namespace {

// The first queued OpenSSL error as text, or a fallback.
std::string OpenSSLErrorText(const char* fallback) {
  unsigned long e = ERR_peek_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  ERR_clear_error();
  if (reason == nullptr) return fallback;
  return reason;
}

using net::Dir;

// The non-blocking face's buffers: one recv may take this much (many records), and
// the records of as much data go out together in one send.
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr int kSendBuffer = kReadAhead + 32 * 1024;

class TlsConnImpl final : public net::SocketBacked<TlsConn> {
 public:
  TlsConnImpl(int fd, SSL* ssl, std::shared_ptr<const void> keep)
      : SocketBacked(net::Socket::Adopt(fd)), ssl_(ssl), keep_(std::move(keep)) {
    SSL_set_fd(ssl_, fd);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_ex_data(ssl_, VerifyErrorIndex(), &verify_);
  }
  ~TlsConnImpl() override {
    // The SSL object goes first; the socket it used is closed after it.
    SSL_free(ssl_);
  }

  Status Handshake(const Context& ctx) override {
    SetDeadline(ctx.Deadline());
    Status st;
    {
      auto reg = ctx.OnCancel([this] { ForceClose(); });
      auto r = Drive(
          Dir::read, [this] { return SSL_do_handshake(ssl_); }, true);
      if (!r) st = r.error();
    }
    SetDeadline(std::nullopt);
    if (st) return st;
    // A failed handshake leaves nothing usable behind.
    ForceClose();
    if (auto err = ctx.Err()) return Error::Wrap("tls handshake: %w", *err);
    if (verify_.error) return *verify_.error;
    long vr;
    {
      MutexLock lk(ssl_mu_);
      vr = SSL_get_verify_result(ssl_);
    }
    if (vr != X509_V_OK) {
      return Error(
          std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr),
          ErrorKind::certificate);
    }
    return Error::Wrap("tls handshake: %w", st.error());
  }

  std::string NegotiatedProtocol() override {
    MutexLock lk(ssl_mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

  std::string Version() override {
    MutexLock lk(ssl_mu_);
    return SSL_get_version(ssl_);
  }

  std::string RequestedServerName() override {
    MutexLock lk(ssl_mu_);
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
  }

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (len == 0) return std::size_t{0};
    std::size_t n = 0;
    auto r = Drive(Dir::read, [&] { return SSL_read_ex(ssl_, buf, len, &n); });
    if (!r) return r.error();
    return n;
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = 0;
      auto r = Drive(Dir::write, [&] { return SSL_write_ex(ssl_, data.data(), data.size(), &n); });
      if (!r) return r.error();
      data.remove_prefix(n);
    }
    return Ok();
  }

  Status CloseWrite() override {
    auto r = Drive(Dir::write, [this]() VQ_NO_THREAD_SAFETY_ANALYSIS { return shutdown(); });
    if (!r) return r.error();
    return Ok();
  }

  // Reads records until len is filled or nothing is left, neither on the socket nor
  // decrypted inside OpenSSL (whose bytes the socket's readiness never shows). An
  // end met after some bytes is kept for the next call.
  Result<TryStep> TryRead(char* buf, std::size_t len) override {
    if (sock_->Closed()) return ClosedConnError();
    MutexLock lk(ssl_mu_);
    bulk();
    if (read_end_) {
      if (errors::Is(*read_end_, ErrEOF)) return TryStep{0, TryStep::Wait::none, true};
      return *read_end_;
    }
    TryStep done;
    while (done.n < len) {
      ERR_clear_error();
      net::ClearSocketError();
      std::size_t n = 0;
      int rc = SSL_read_ex(ssl_, buf + done.n, len - done.n, &n);
      if (rc > 0) {
        done.n += n;
        continue;
      }
      auto wait = failure(rc, Dir::read, false);
      if (wait) {
        if (*wait == TryStep::Wait::readable && SSL_pending(ssl_) > 0) continue;
        done.wait = *wait;
        return done;
      }
      read_end_ = wait.error();
      if (done.n > 0) return done;
      if (errors::Is(*read_end_, ErrEOF)) return TryStep{0, TryStep::Wait::none, true};
      return *read_end_;
    }
    return done;
  }

  // The records go to the write buffer, which sends them by itself only when full.
  Result<TryStep> TryWrite(std::string_view data) override {
    if (sock_->Closed()) return ClosedConnError();
    MutexLock lk(ssl_mu_);
    bulk();
    TryStep done;
    while (done.n < data.size()) {
      ERR_clear_error();
      net::ClearSocketError();
      std::size_t n = 0;
      int rc = SSL_write_ex(ssl_, data.data() + done.n, data.size() - done.n, &n);
      if (rc > 0) {
        done.n += n;
        continue;
      }
      VQ_ASSIGN_OR_RETURN(done.wait, failure(rc, Dir::write, false));
      break;
    }
    return done;
  }

  Result<TryStep> TryFlush() override {
    if (sock_->Closed()) return ClosedConnError();
    MutexLock lk(ssl_mu_);
    TryStep done;
    VQ_ASSIGN_OR_RETURN(done.wait, flushHeld());
    return done;
  }

  Result<TryStep> TryCloseWrite() override {
    if (sock_->Closed()) return ClosedConnError();
    MutexLock lk(ssl_mu_);
    bulk();
    ERR_clear_error();
    net::ClearSocketError();
    int rc = shutdown();
    TryStep done;
    if (rc <= 0) {
      VQ_ASSIGN_OR_RETURN(done.wait, failure(rc, Dir::write, false));
      return done;
    }
    VQ_ASSIGN_OR_RETURN(done.wait, flushHeld());
    return done;
  }

 private:
  // Runs op under the SSL mutex until it succeeds (returns > 0) or fails for good;
  // waits for the socket without the mutex. Returns op's positive result once the
  // write buffer (if the non-blocking face set one up) has sent what it holds: a
  // blocking call leaves nothing behind.
  template <typename Op>
  Result<int> Drive(Dir dir, Op op, bool handshake = false) VQ_EXCLUDES(ssl_mu_) {
    int result = 0;
    for (;;) {
      if (sock_->Closed()) return ClosedConnError();
      TryStep::Wait ready;
      net::WaitMark mark = sock_->Mark();
      {
        MutexLock lk(ssl_mu_);
        if (result <= 0) {
          ERR_clear_error();
          net::ClearSocketError();
          result = op();
        }
        if (result > 0) {
          VQ_ASSIGN_OR_RETURN(ready, flushHeld());
          if (ready == TryStep::Wait::none) return result;
        } else {
          VQ_ASSIGN_OR_RETURN(ready, failure(result, dir, handshake));
          // Bytes already decrypted must not wait for the socket.
          if (ready == TryStep::Wait::readable && SSL_pending(ssl_) > 0) continue;
        }
      }
      VQ_TRY(sock_->Wait(ready == TryStep::Wait::readable ? Dir::read : Dir::write, dir, mark));
    }
  }

  // Sends our close_notify once: a second SSL_shutdown would wait for the peer's.
  // 1 once it is out (or queued), which is all a half-close needs; else OpenSSL's rc.
  int shutdown() VQ_REQUIRES(ssl_mu_) {
    if (shutdown_sent_) return 1;
    int rc = SSL_shutdown(ssl_);
    if (rc < 0) return rc;
    shutdown_sent_ = true;
    return 1;
  }

  // Switches the connection to bulk transfer the first time the non-blocking face is
  // used: reading ahead, so that one recv takes many records, and writing through a
  // buffer in front of the socket, so that many records go out in one send. (The
  // blocking face keeps OpenSSL's small buffers for the many connections that never
  // carry much.)
  void bulk() VQ_REQUIRES(ssl_mu_) {
    if (bulk_) return;
    bulk_ = true;
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    // The handshake's buffers are dropped so the next read takes the larger one; it
    // fails, harmlessly, while a record is half read or written.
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

  // Sends what the write buffer holds: none once it is empty, writable while the
  // socket takes no more.
  Result<TryStep::Wait> flushHeld() VQ_REQUIRES(ssl_mu_) {
    if (wbio_ == nullptr || BIO_wpending(wbio_) == 0) return TryStep::Wait::none;
    net::ClearSocketError();
    if (BIO_flush(wbio_) > 0) return TryStep::Wait::none;
    if (BIO_should_retry(wbio_)) return TryStep::Wait::writable;
    if (sock_->Closed()) return ClosedConnError();
    return net::SocketError("write", net::LastSocketError());
  }

  // What the failed call's rc means, right after it under ssl_mu_: what the socket
  // must become ready for, or the end of the stream (ErrEOF), or an error.
  Result<TryStep::Wait> failure(int rc, Dir dir, bool handshake) VQ_REQUIRES(ssl_mu_) {
    int e = SSL_get_error(ssl_, rc);
    int saved_errno = net::LastSocketError();
    if (e == SSL_ERROR_WANT_READ) return TryStep::Wait::readable;
    if (e == SSL_ERROR_WANT_WRITE) return TryStep::Wait::writable;
    if (sock_->Closed()) return ClosedConnError();
    if (e == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    if (e == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      if (saved_errno == 0) return ErrEOF;
      return net::SocketError(dir == Dir::read ? "read" : "write", saved_errno);
    }
    std::string text = OpenSSLErrorText("TLS failure");
    if (handshake) return Error(text);
    return Error("tls: " + text);
  }

  SSL* const ssl_;
  std::shared_ptr<const void> keep_;
  VerifyOutcome verify_;
  Mutex ssl_mu_;
  // The end TryRead met behind bytes it returned, for its next call.
  std::optional<Error> read_end_ VQ_GUARDED_BY(ssl_mu_);
  bool shutdown_sent_ VQ_GUARDED_BY(ssl_mu_) = false;
  bool bulk_ VQ_GUARDED_BY(ssl_mu_) = false;
  BIO* wbio_ VQ_GUARDED_BY(ssl_mu_) = nullptr;  // the write buffer, owned by the SSL object
};

}  // namespace

std::shared_ptr<TlsConn> NewTlsConn(int fd, SSL* ssl, std::shared_ptr<const void> keep) {
  return std::make_shared<TlsConnImpl>(fd, ssl, std::move(keep));
}

}  // namespace vq::tlscfg
