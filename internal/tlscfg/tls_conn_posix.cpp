#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/tlscfg/tls_conn.h"

namespace vq::tlscfg {

int VerifyErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

namespace {

Error SysError(const char* what, int err) {
  ErrorKind kind = ErrorKind::other;
  if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) kind = ErrorKind::reset;
  if (err == ECONNREFUSED) kind = ErrorKind::refused;
  if (err == ETIMEDOUT) kind = ErrorKind::timeout;
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(what) + ": " + text, kind);
}

// The first queued OpenSSL error as text, or a fallback.
std::string OpenSSLErrorText(const char* fallback) {
  unsigned long e = ERR_peek_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  ERR_clear_error();
  if (reason == nullptr) return fallback;
  return reason;
}

enum class Dir { read, write };

class TlsConnImpl final : public TlsConn {
 public:
  TlsConnImpl(int fd, SSL* ssl, std::shared_ptr<const void> keep)
      : fd_(fd),
        wake_read_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        wake_write_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        ssl_(ssl),
        keep_(std::move(keep)) {
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_ex_data(ssl_, VerifyErrorIndex(), &verify_);
  }
  ~TlsConnImpl() override {
    SSL_free(ssl_);
    ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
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

  void SetReadDeadline(Deadline t) override {
    {
      MutexLock lk(dl_mu_);
      read_deadline_ = t;
    }
    Wake(wake_read_);
  }
  void SetWriteDeadline(Deadline t) override {
    {
      MutexLock lk(dl_mu_);
      write_deadline_ = t;
    }
    Wake(wake_write_);
  }

  void ForceClose() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    Wake(wake_read_);
    Wake(wake_write_);
  }

 private:
  static void Wake(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
  }

  // Runs op under the SSL mutex until it succeeds (returns > 0) or fails for good;
  // waits for the socket without the mutex. Returns op's positive result.
  template <typename Op>
  Result<int> Drive(Dir dir, Op op, bool handshake = false) {
    for (;;) {
      if (closed_.load()) return ClosedConnError();
      short events = 0;
      {
        MutexLock lk(ssl_mu_);
        ERR_clear_error();
        errno = 0;
        int rc = op();
        if (rc > 0) return rc;
        int e = SSL_get_error(ssl_, rc);
        int saved_errno = errno;
        if (e == SSL_ERROR_WANT_READ) {
          // Bytes already decrypted must not wait for the socket.
          if (SSL_pending(ssl_) > 0) continue;
          events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else if (closed_.load()) {
          return ClosedConnError();
        } else if (e == SSL_ERROR_ZERO_RETURN) {
          return ErrEOF;
        } else if (e == SSL_ERROR_SYSCALL) {
          ERR_clear_error();
          if (saved_errno == 0) return ErrEOF;
          return SysError(dir == Dir::read ? "read" : "write", saved_errno);
        } else {
          std::string text = OpenSSLErrorText("TLS failure");
          if (handshake) return Error(text);
          return Error("tls: " + text);
        }
      }
      VQ_TRY(WaitReady(events, dir));
    }
  }

  Status WaitReady(short events, Dir dir) {
    const int wake = dir == Dir::read ? wake_read_ : wake_write_;
    for (;;) {
      if (closed_.load()) return ClosedConnError();
      Deadline deadline;
      {
        MutexLock lk(dl_mu_);
        deadline = dir == Dir::read ? read_deadline_ : write_deadline_;
      }
      int timeout_ms = -1;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return TimeoutError();
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout_ms);
      if (r < 0 && errno != EINTR) return SysError("poll", errno);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof v);
        continue;
      }
      if (r > 0) return Ok();
    }
  }

  const int fd_;
  const int wake_read_;
  const int wake_write_;
  SSL* const ssl_;
  std::shared_ptr<const void> keep_;
  VerifyOutcome verify_;
  std::atomic<bool> closed_{false};
  Mutex ssl_mu_;
  Mutex dl_mu_;
  Deadline read_deadline_ VQ_GUARDED_BY(dl_mu_);
  Deadline write_deadline_ VQ_GUARDED_BY(dl_mu_);
};

}  // namespace

std::shared_ptr<TlsConn> NewTlsConn(int fd, SSL* ssl, std::shared_ptr<const void> keep) {
  return std::make_shared<TlsConnImpl>(fd, ssl, std::move(keep));
}

}  // namespace vq::tlscfg
