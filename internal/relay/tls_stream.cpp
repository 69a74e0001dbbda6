#include "internal/relay/tls_stream.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vq::relay {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKeepOut = 16 * 1024;

Error sslFailure(const char* what, int err) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  std::string msg = std::string(what) + " failed (" + std::to_string(err) + ")";
  if (buf[0] != 0) msg += ": " + std::string(buf);
  return Error(msg, err == SSL_ERROR_SYSCALL ? ErrorKind::reset : ErrorKind::other);
}

}  // namespace

std::string ClientAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

Result<std::shared_ptr<TlsStream>> TlsStream::New(tcp::socket socket, SSL_CTX* ctx) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return Error("client address: " + ec.message());
  std::string address = ClientAddress(ep.address());
  socket.native_non_blocking(true, ec);
  if (ec) return Error("non-blocking socket: " + ec.message());
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Error("SSL_new failed");
  BIO* rbio = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Error("BIO_new failed");
  }
  // An empty memory BIO reports "retry" to readers instead of EOF; nothing reads it
  // but us, and we never want EOF from it.
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_accept_state(ssl);
  return std::shared_ptr<TlsStream>(
      new TlsStream(std::move(socket), ssl, wbio, std::move(address)));
}

TlsStream::TlsStream(tcp::socket socket, SSL* ssl, BIO* wbio, std::string address)
    : socket_(std::move(socket)),
      ssl_(ssl),
      wbio_(wbio),
      fd_(socket_.native_handle()),
      address_(std::move(address)),
      writer_done_(socket_.get_executor()) {}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::Kill() { ::shutdown(fd_, SHUT_RDWR); }

void TlsStream::Bulk() {
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, 64 * 1024);
}

Awaitable<bool> TlsStream::waitReadable() {
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
  co_return !ec;
}

Awaitable<Status> TlsStream::flush() {
  while (BIO_ctrl_pending(wbio_) > 0) {
    if (writing_) {
      // The other direction's call is sending; it takes what we added too.
      writer_done_.expires_at(asio::steady_timer::time_point::max());
      co_await writer_done_.async_wait(kTuple);
      continue;
    }
    writing_ = true;
    std::size_t n = BIO_ctrl_pending(wbio_);
    out_.resize(n);
    int got = BIO_read(wbio_, out_.data(), static_cast<int>(n));
    out_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out_), kTuple);
    writing_ = false;
    writer_done_.cancel();
    if (out_.capacity() > kKeepOut) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    shrinkWriteBuffer();
    if (ec) co_return Error("write: " + ec.message(), ErrorKind::reset);
  }
  co_return Ok();
}

void TlsStream::shrinkWriteBuffer() {
  // A memory BIO keeps the largest write it ever held (the handshake's flight, a
  // tunnel's batch); an idle connection gets a fresh, empty one.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(wbio_, &mem);
  if (BIO_ctrl_pending(wbio_) != 0 || mem == nullptr || mem->max <= 512) return;
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) return;
  BIO_set_mem_eof_return(fresh, -1);
  SSL_set0_wbio(ssl_, fresh);
  wbio_ = fresh;
}

Awaitable<Status> TlsStream::Handshake() {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    Status st = co_await flush();
    if (rc == 1) co_return st;
    if (!st) co_return st;
    if (err != SSL_ERROR_WANT_READ) co_return sslFailure("TLS handshake", err);
    if (!co_await waitReadable()) co_return Error("TLS handshake: cancelled", ErrorKind::canceled);
  }
}

Result<std::size_t> TlsStream::ReadNow(char* buf, std::size_t n) {
  ERR_clear_error();
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) return got;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return std::size_t{0};
  if (err == SSL_ERROR_ZERO_RETURN) return Error("closed", ErrorKind::eof);
  return sslFailure("TLS read", err);
}

Awaitable<Result<std::size_t>> TlsStream::ReadSome(char* buf, std::size_t n) {
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, buf, n, &got);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // A read may answer the peer (a key update): sent unless a writer is sending.
    if (BIO_ctrl_pending(wbio_) > 0 && !writing_) {
      if (Status st = co_await flush(); !st) co_return st.error();
    }
    if (rc == 1) co_return got;
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (err != SSL_ERROR_WANT_READ) co_return sslFailure("TLS read", err);
    if (!co_await waitReadable()) co_return Error("TLS read: cancelled", ErrorKind::canceled);
  }
}

Awaitable<Status> TlsStream::Write(std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t done = 0;
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &done);
    if (rc != 1) co_return sslFailure("TLS write", SSL_get_error(ssl_, rc));
    data.remove_prefix(done);
  }
  co_return co_await flush();
}

struct Deadline::State {
  explicit State(asio::any_io_executor ex, std::function<void()> f)
      : timer(std::move(ex)), expire(std::move(f)) {}
  asio::steady_timer timer;
  std::function<void()> expire;
};

Deadline::Deadline(asio::any_io_executor strand, std::function<void()> expire)
    : st_(std::make_shared<State>(std::move(strand), std::move(expire))) {}

Deadline::~Deadline() {
  st_->expire = nullptr;
  st_->timer.cancel();
}

void Deadline::Arm(std::chrono::steady_clock::duration d) {
  st_->timer.expires_after(d);
  std::weak_ptr<State> w = st_;
  st_->timer.async_wait([w](boost::system::error_code ec) {
    auto s = w.lock();
    if (!s || ec || !s->expire) return;
    // A re-arm after this wait was queued moved the deadline on.
    if (s->timer.expiry() > asio::steady_timer::clock_type::now()) return;
    s->expire();
  });
}

void Deadline::Disarm() { st_->timer.cancel(); }

}  // namespace vq::relay
