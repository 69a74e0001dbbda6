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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/context.h"

namespace vq::testrelay {
namespace {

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
    : TlsServer(Unstarted{}, std::move(options), std::move(handler)) {
  if (Status st = Init(); !st) {
    std::fprintf(stderr, "TlsServer: %s\n", st.error().message().c_str());
    std::abort();
  }
}

TlsServer::TlsServer(Unstarted, TlsServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

Result<std::unique_ptr<TlsServer>> TlsServer::Listen(TlsServerOptions options, Handler handler) {
  std::unique_ptr<TlsServer> s(new TlsServer(Unstarted{}, std::move(options), std::move(handler)));
  VQ_TRY(s->Init());
  return s;
}

Status TlsServer::Init() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return Error("SSL_CTX_new failed");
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
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Error("loading the server's certificate and key failed");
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

  sockaddr_storage ss{};
  socklen_t slen = 0;
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  const std::string& host = options_.host;
  const auto port = static_cast<std::uint16_t>(options_.port);
  if (options_.port < 0 || options_.port > 65535) {
    return Error("bad port " + std::to_string(options_.port));
  }
  if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    std::memcpy(&ss, &a4, sizeof a4);
    slen = sizeof a4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    std::memcpy(&ss, &a6, sizeof a6);
    slen = sizeof a6;
  } else {
    return Error("listen address must be an IP address: " + host);
  }
  listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  // A server restarted on its old port must not wait for the old connections'
  // TIME_WAIT: its clients are reconnecting right now.
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), slen) != 0) {
    return Error("cannot listen on " + host + ":" + std::to_string(options_.port) + ": " +
                 std::strerror(errno));
  }
  if (::listen(listen_fd_, 128) != 0) return Error(std::string("listen: ") + std::strerror(errno));
  slen = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &slen);
  port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Ok();
}

TlsServer::~TlsServer() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  if (acceptor_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
  }
  CloseAll();
  tasks_.Wait();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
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

void TlsServer::Reset(std::uint64_t id) {
  std::shared_ptr<tlscfg::TlsConn> conn;
  int fd = -1;
  {
    MutexLock lk(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    conn = it->second;
    fd = sockets_[id];
  }
  // The connection holds its descriptor until its last owner lets go, and `conn` is
  // one. Connecting a TCP socket to AF_UNSPEC drops the connection with a reset
  // (shutdown or close would send a FIN first).
  sockaddr sa{};
  sa.sa_family = AF_UNSPEC;
  (void)::connect(fd, &sa, sizeof sa);
  conn->ForceClose();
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
    sockets_[id] = fd;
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
  sockets_.erase(id);
}

}  // namespace vq::testrelay
