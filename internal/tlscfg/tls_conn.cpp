#include "internal/tlscfg/tls_conn.h"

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

class TlsConnImpl final : public TlsConn {
 public:
  TlsConnImpl(int fd, SSL* ssl, std::shared_ptr<const void> keep)
      : sock_(net::Socket::Adopt(fd)), ssl_(ssl), keep_(std::move(keep)) {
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
    auto r = Drive(Dir::write, [this] {
      int rc = SSL_shutdown(ssl_);
      // 0: our close_notify is out, the peer's has not arrived; that is all a
      // half-close needs.
      return rc >= 0 ? 1 : rc;
    });
    if (!r) return r.error();
    return Ok();
  }

  void SetReadDeadline(Deadline t) override { sock_->SetDeadline(Dir::read, t); }
  void SetWriteDeadline(Deadline t) override { sock_->SetDeadline(Dir::write, t); }
  void ForceClose() override { sock_->ForceClose(); }

 private:
  // Runs op under the SSL mutex until it succeeds (returns > 0) or fails for good;
  // waits for the socket without the mutex. Returns op's positive result.
  template <typename Op>
  Result<int> Drive(Dir dir, Op op, bool handshake = false) {
    for (;;) {
      if (sock_->Closed()) return ClosedConnError();
      Dir ready = Dir::read;
      net::WaitMark mark = sock_->Mark();
      {
        MutexLock lk(ssl_mu_);
        ERR_clear_error();
        net::ClearSocketError();
        int rc = op();
        if (rc > 0) return rc;
        int e = SSL_get_error(ssl_, rc);
        int saved_errno = net::LastSocketError();
        if (e == SSL_ERROR_WANT_READ) {
          // Bytes already decrypted must not wait for the socket.
          if (SSL_pending(ssl_) > 0) continue;
          ready = Dir::read;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          ready = Dir::write;
        } else if (sock_->Closed()) {
          return ClosedConnError();
        } else if (e == SSL_ERROR_ZERO_RETURN) {
          return ErrEOF;
        } else if (e == SSL_ERROR_SYSCALL) {
          ERR_clear_error();
          if (saved_errno == 0) return ErrEOF;
          return net::SocketError(dir == Dir::read ? "read" : "write", saved_errno);
        } else {
          std::string text = OpenSSLErrorText("TLS failure");
          if (handshake) return Error(text);
          return Error("tls: " + text);
        }
      }
      VQ_TRY(sock_->Wait(ready, dir, mark));
    }
  }

  const std::unique_ptr<net::Socket> sock_;
  SSL* const ssl_;
  std::shared_ptr<const void> keep_;
  VerifyOutcome verify_;
  Mutex ssl_mu_;
};

}  // namespace

std::shared_ptr<TlsConn> NewTlsConn(int fd, SSL* ssl, std::shared_ptr<const void> keep) {
  return std::make_shared<TlsConnImpl>(fd, ssl, std::move(keep));
}

}  // namespace vq::tlscfg
