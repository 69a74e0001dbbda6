#include "internal/relay/tls_stream.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace vq::relay {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What an idle connection's output buffers may keep of their capacity.
constexpr std::size_t kKeepOut = 512;

// The write side of the SSL object: records are appended to the stream's pending
// output, which one send takes whole, so no byte is copied between OpenSSL and the
// socket but by the kernel.
int sinkWrite(BIO* b, const char* data, int len) {
  static_cast<std::string*>(BIO_get_data(b))->append(data, static_cast<std::size_t>(len));
  return len;
}
long sinkCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<std::string*>(BIO_get_data(b))->size());
    default:
      return 0;
  }
}
int sinkCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
BIO_METHOD* sinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vq-relay output");
    if (m != nullptr) {
      BIO_meth_set_write(m, sinkWrite);
      BIO_meth_set_ctrl(m, sinkCtrl);
      BIO_meth_set_create(m, sinkCreate);
    }
    return m;
  }();
  return method;
}

void trim(std::string& s) {
  if (s.capacity() > kKeepOut) std::string().swap(s);
}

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

Result<std::shared_ptr<TlsStream>> TlsStream::New(tcp::socket socket, SSL_CTX* ctx,
                                                  std::string address) {
  boost::system::error_code ec;
  if (address.empty()) {
    auto ep = socket.remote_endpoint(ec);
    if (ec) return Error("client address: " + ec.message());
    address = ClientAddress(ep.address());
  }
  socket.native_non_blocking(true, ec);
  if (ec) return Error("non-blocking socket: " + ec.message());
  if (ctx == nullptr) {
    return std::shared_ptr<TlsStream>(
        new TlsStream(std::move(socket), nullptr, std::move(address)));
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Error("SSL_new failed");
  BIO* rbio = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
  BIO* wbio = sinkMethod() != nullptr ? BIO_new(sinkMethod()) : nullptr;
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Error("BIO_new failed");
  }
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_accept_state(ssl);
  auto stream =
      std::shared_ptr<TlsStream>(new TlsStream(std::move(socket), ssl, std::move(address)));
  // The stream does not move once made: the BIO may point into it.
  BIO_set_data(wbio, &stream->out_);
  return stream;
}

TlsStream::TlsStream(tcp::socket socket, SSL* ssl, std::string address)
    : socket_(std::move(socket)),
      ssl_(ssl),
      fd_(socket_.native_handle()),
      address_(std::move(address)),
      writer_done_(std::make_unique<asio::steady_timer>(socket_.get_executor())) {}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::Kill() { ::shutdown(fd_, SHUT_RDWR); }

Status TlsStream::MoveTo(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return Error("moving a connection: " + ec.message());
  int fd = socket_.release(ec);
  if (ec) return Error("moving a connection: " + ec.message());
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Error("moving a connection: " + ec.message());
  }
  moved.native_non_blocking(true, ec);
  socket_ = std::move(moved);
  writer_done_ = std::make_unique<asio::steady_timer>(ex);
  return Ok();
}

void TlsStream::Bulk() {
  bulk_ = true;
  if (ssl_ == nullptr) return;
  // Buffers kept while the tunnel lives: released after every record they would be
  // allocated again for the next one.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead into a buffer of the size the tunnel reads: one recv takes several
  // records.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, 128 * 1024);
}

Awaitable<bool> TlsStream::waitReadable() {
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
  co_return !ec;
}

Awaitable<Status> TlsStream::flush() {
  while (!out_.empty()) {
    if (writing_) {
      // The other direction's call is sending; it takes what we added too.
      writer_done_->expires_at(asio::steady_timer::time_point::max());
      co_await writer_done_->async_wait(kTuple);
      continue;
    }
    writing_ = true;
    // What OpenSSL writes while this send runs goes to the emptied out_.
    sending_.swap(out_);
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(sending_), kTuple);
    sending_.clear();
    writing_ = false;
    writer_done_->cancel();
    // A tunnel's leg keeps its buffers for the next batch; anything else gives back
    // what a large write took.
    if (!bulk_) {
      trim(sending_);
      if (out_.empty()) trim(out_);
    }
    if (ec) co_return Error("write: " + ec.message(), ErrorKind::reset);
  }
  co_return Ok();
}

Awaitable<Status> TlsStream::Handshake() {
  if (ssl_ == nullptr) co_return Ok();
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

Result<std::size_t> TlsStream::readPlain(char* buf, std::size_t n) {
  ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
  if (got > 0) return static_cast<std::size_t>(got);
  if (got == 0) return Error("closed", ErrorKind::eof);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
  return Error(std::string("read: ") + std::strerror(errno), ErrorKind::reset);
}

Result<std::size_t> TlsStream::ReadNow(char* buf, std::size_t n) {
  if (ssl_ == nullptr) return readPlain(buf, n);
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
  while (ssl_ == nullptr) {
    auto got = readPlain(buf, n);
    if (!got)
      co_return got.error().kind() == ErrorKind::eof ? Result<std::size_t>(std::size_t{0}) : got;
    if (*got > 0) co_return got;
    if (!co_await waitReadable()) co_return Error("read: cancelled", ErrorKind::canceled);
  }
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, buf, n, &got);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // A read may answer the peer (a key update): sent unless a writer is sending.
    if (!out_.empty() && !writing_) {
      if (Status st = co_await flush(); !st) co_return st.error();
    }
    if (rc == 1) co_return got;
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (err != SSL_ERROR_WANT_READ) co_return sslFailure("TLS read", err);
    if (!co_await waitReadable()) co_return Error("TLS read: cancelled", ErrorKind::canceled);
  }
}

Awaitable<Status> TlsStream::Write(std::string_view data) {
  if (ssl_ == nullptr) {
    out_.append(data);
    data = {};
  }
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
