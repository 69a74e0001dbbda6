// Relay transport figures on this machine, each next to a reference measured in the
// same run and the ratio to it: the TLS dial through the pinned dialer against a bare
// OpenSSL TLS 1.3 handshake with the same server (no pin, no name check: what the
// dialer adds), the tunnel's round trip and bulk throughput against a plain TCP
// connection on loopback (what TLS, the relay and its splice add), and a local socket
// pair as the floor of both. The upgrade has no reference: nothing else speaks it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "internal/sshcore/tunnel.h"
#include "internal/tlscfg/dialer.h"
#include "testing/relay/relay.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

static double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

static double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double rtt_ms = 0;
  double mib_s = 0;
};

// Round trips of one byte and the throughput of `bulk` bytes from a to b.
static Figures Measure(const char* name, Conn& a, Conn& b, std::size_t bulk) {
  std::vector<double> rtt;
  char c = 'x';
  for (int i = 0; i < 500; ++i) {
    auto t0 = Clock::now();
    if (!a.Write(std::string_view(&c, 1)) || !ReadFull(b, &c, 1) ||
        !b.Write(std::string_view(&c, 1)) || !ReadFull(a, &c, 1)) {
      std::printf("%s: round trip failed\n", name);
      return {};
    }
    rtt.push_back(Ms(Clock::now() - t0));
  }
  std::string block(64 * 1024, 'b');
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bulk; sent += block.size()) {
      if (!a.Write(block)) return;
    }
  });
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < bulk) {
    auto n = b.Read(buf.data(), buf.size());
    if (!n) break;
    got += *n;
  }
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f{Median(rtt), static_cast<double>(got) / (1 << 20) / secs};
  std::printf("%-24s round trip median %.3f ms, %zu MiB at %.0f MiB/s\n", name, f.rtt_ms, got >> 20,
              f.mib_s);
  return f;
}

static int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Both ends of one TCP connection on loopback.
static Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> TcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Error("loopback listener");
  }
  int c = ConnectLoopback(ntohs(a.sin_port));
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  if (c < 0 || s < 0) return Error("loopback connection");
  return std::make_pair(net::AdoptSocket(c), net::AdoptSocket(s));
}

// One bare TLS 1.3 handshake with the server on `port`: no certificate check at all.
static bool BareHandshake(SSL_CTX* ctx, int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

int main() {
  testrelay::Relay relay;
  auto dialer = tlscfg::NewEndpointDialer(relay.URL(), "", "", "", relay.Pin(), std::nullopt, true);
  if (!dialer) return 1;
  SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
  if (bare == nullptr) return 1;
  SSL_CTX_set_min_proto_version(bare, TLS1_3_VERSION);
  SSL_CTX_set_verify(bare, SSL_VERIFY_NONE, nullptr);

  // Paired and alternated, 50 of each.
  std::vector<double> dial, ref;
  for (int i = 0; i < 100; ++i) {
    auto t0 = Clock::now();
    if (i % 2 == 0) {
      auto c = (*dialer)->DialTLS(Context());
      if (!c) return 1;
      dial.push_back(Ms(Clock::now() - t0));
    } else {
      if (!BareHandshake(bare, relay.Port())) return 1;
      ref.push_back(Ms(Clock::now() - t0));
    }
  }
  SSL_CTX_free(bare);
  std::printf(
      "DialTLS (TCP + TLS 1.3, pinned) median %.2f ms, bare OpenSSL handshake %.2f ms: "
      "%.2fx the reference's time\n",
      Median(dial), Median(ref), Median(dial) / Median(ref));

  std::vector<double> up;
  std::shared_ptr<Conn> host;
  std::shared_ptr<testrelay::Tunnel> tunnel;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    auto c = sshcore::DialRelayTunnel(Context(), **dialer, "tok", "/v1/tunnel/host?t=1");
    if (!c) return 1;
    up.push_back(Ms(Clock::now() - t0));
    host = *c;
    tunnel = relay.NextTunnel(std::chrono::seconds(5));
  }
  std::printf(
      "DialRelayTunnel (dial + upgrade) median %.2f ms (no reference: only the relay "
      "speaks the upgrade)\n",
      Median(up));

  const std::size_t bulk = 256u << 20;
  auto pair = net::SocketPair();
  auto tcp = TcpPair();
  if (!pair || !tcp) return 1;
  Measure("floor: socket pair", *pair->first, *pair->second, bulk);
  Figures ref_tcp = Measure("reference: TCP loopback", *tcp->first, *tcp->second, bulk);
  Figures h2r = Measure("tunnel: host -> relay", *host, *tunnel->conn(), bulk);
  Figures r2h = Measure("tunnel: relay -> host", *tunnel->conn(), *host, bulk);
  for (auto [name, f] : {std::pair{"host -> relay", h2r}, std::pair{"relay -> host", r2h}}) {
    std::printf("%-24s round trip %.2fx TCP's, throughput %.2fx TCP's\n", name,
                f.rtt_ms / ref_tcp.rtt_ms, f.mib_s / ref_tcp.mib_s);
  }
  return 0;
}
