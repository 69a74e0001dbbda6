#include "testing/relay/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/context.h"

namespace vq::testrelay {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "TlsServer: %s failed\n", what);
  std::abort();
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TlsServer::TlsServer(TlsServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) Fail("SSL_CTX_new");
  if (options_.tls12_only) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
  }
  BIO* b = BIO_new_mem_buf(options_.cert.cert_pem.data(),
                           static_cast<int>(options_.cert.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(options_.cert.key_pem.data(), static_cast<int>(options_.cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (cert == nullptr || key == nullptr) Fail("reading the certificate");
  if (SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    Fail("SSL_CTX_use_certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!options_.chain_pem.empty()) {
    b = BIO_new_mem_buf(options_.chain_pem.data(), static_cast<int>(options_.chain_pem.size()));
    while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx_, extra);
    }
    BIO_free(b);
    ERR_clear_error();
  }
  SSL_CTX_set_alpn_select_cb(ctx_, SelectAlpn, nullptr);
  // Session tickets are of no use here and only add post-handshake traffic.
  SSL_CTX_set_num_tickets(ctx_, 0);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  if (::listen(listen_fd_, 64) != 0) Fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  CloseAll();
  tasks_.Wait();
  ::close(listen_fd_);
  ::close(wake_fd_);
  SSL_CTX_free(ctx_);
}

int TlsServer::Accepted() {
  MutexLock lk(mu_);
  return accepted_;
}

int TlsServer::FailedHandshakes() {
  MutexLock lk(mu_);
  return failed_;
}

bool TlsServer::WaitFailedHandshakes(int n, std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                       [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return failed_ >= n; });
}

void TlsServer::CloseAll() {
  std::map<std::uint64_t, std::shared_ptr<tlscfg::TlsConn>> live;
  {
    MutexLock lk(mu_);
    live = live_;
  }
  for (auto& [id, c] : live) c->ForceClose();
}

void TlsServer::AcceptLoop() {
  std::uint64_t next_id = 1;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id = next_id++;
    {
      MutexLock lk(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
    }
    tasks_.Go([this, fd, id] { Serve(fd, id); });
  }
}

void TlsServer::Serve(int fd, std::uint64_t id) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_accept_state(ssl);
  std::shared_ptr<tlscfg::TlsConn> conn = tlscfg::NewTlsConn(fd, ssl);
  {
    MutexLock lk(mu_);
    if (stopping_) return;
    live_[id] = conn;
  }
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  Status st = conn->Handshake(ctx);
  cancel();
  bool kept = st && handler_(conn, id);
  if (!kept) conn->ForceClose();
  MutexLock lk(mu_);
  if (!st) {
    ++failed_;
    cv_.NotifyAll();
  }
  live_.erase(id);
}

}  // namespace vq::testrelay
