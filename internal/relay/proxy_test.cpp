// A node behind a proxy: the PROXY protocol v2 decoder, and a relay with a plain
// listener that takes the client's address from the header only on connections
// from the proxy's address (the address a claim is recorded from shows which one
// counted).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/relay/files.h"
#include "internal/relay/proxy_header.h"
#include "internal/relay/relay.h"
#include "internal/relay/store/store.h"
#include "testing/ports/ports.h"
#include "testing/relayserver/invited_store.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay {
namespace {

using namespace std::chrono_literals;

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string Header(unsigned char ver_cmd, unsigned char family, const std::string& addr) {
  std::string h = kSignature;
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(family);
  h += static_cast<char>(addr.size() >> 8);
  h += static_cast<char>(addr.size() & 0xFF);
  return h + addr;
}

// Source 192.0.2.7:51000, destination 10.0.0.5:8080.
const std::string kInet4("\xC0\x00\x02\x07\x0A\x00\x00\x05\xC7\x38\x1F\x90", 12);
std::string Inet6(const std::string& first16) {
  return first16 + std::string(16, '\0') + std::string("\x00\x01\x00\x02", 4);
}

TEST(ProxyHeaderTest, Decodes) {
  struct Row {
    const char* name;
    std::string in;
    ProxyHeader::State state;
    std::string source;
    std::size_t length;
  } rows[] = {
      {"IPv4 stream", Header(0x21, 0x11, kInet4) + "GET /", ProxyHeader::State::done, "192.0.2.7",
       28},
      {"IPv4 with a TLV", Header(0x21, 0x11, kInet4 + std::string("\x04\x00\x01z", 4)),
       ProxyHeader::State::done, "192.0.2.7", 32},
      {"IPv6",
       Header(0x21, 0x21,
              Inet6(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x09")),
       ProxyHeader::State::done, "2001:db8::9", 52},
      {"IPv4-mapped IPv6",
       Header(0x21, 0x21,
              Inet6(std::string(10, '\0') + std::string("\xFF\xFF\xC6\x33\x64\x01", 6))),
       ProxyHeader::State::done, "198.51.100.1", 52},
      {"LOCAL: the proxy's own", Header(0x20, 0x00, ""), ProxyHeader::State::done, "", 16},
      {"datagram: no client address", Header(0x21, 0x12, kInet4), ProxyHeader::State::done, "", 28},
      {"the fixed part cut", Header(0x21, 0x11, kInet4).substr(0, 15), ProxyHeader::State::more, "",
       16},
      {"the address cut", Header(0x21, 0x11, kInet4).substr(0, 20), ProxyHeader::State::more, "",
       28},
      {"version 1 text", "PROXY TCP4 192.0.2.7 10.0.0.5 51000 8080\r\n", ProxyHeader::State::bad,
       "", 16},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", ProxyHeader::State::bad, "", 16},
      {"version 3", Header(0x31, 0x11, kInet4), ProxyHeader::State::bad, "", 28},
      {"an unknown command", Header(0x22, 0x11, kInet4), ProxyHeader::State::bad, "", 28},
      {"IPv4 block too short", Header(0x21, 0x11, kInet4.substr(0, 8)), ProxyHeader::State::bad, "",
       24},
      {"longer than the bound", Header(0x21, 0x11, std::string(600, 'x')), ProxyHeader::State::bad,
       "", 616},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = ParseProxyHeader(r.in);
    EXPECT_EQ(h.state, r.state);
    EXPECT_EQ(h.source, r.source);
    EXPECT_EQ(h.length, r.length);
  }
}

// Sends `head` (the PROXY header, in the clear as a proxy sends it), then `bytes`
// over TLS (no verification: the pin is not what this test is about), and reads
// until the relay closes; the reply.
std::string SendTls(int port, const std::string& head, const std::string& bytes) {
  const int fd = testports::DialLoopback(port, 10s);
  std::string reply;
  if (fd < 0) return reply;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) &&
      SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return reply;
}

// Sends `bytes` to the port and reads until the relay closes; the reply.
std::string Send(int port, const std::string& bytes) {
  const int fd = testports::DialLoopback(port, 10s);
  std::string reply;
  if (fd < 0) return reply;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(fd);
  return reply;
}

TEST(ProxiedListenerTest, TheHeaderCountsOnlyFromTheProxy) {
  struct Row {
    const char* name;
    std::string proxy;   // the listener's proxy address
    std::string header;  // sent before the request
    bool claimed;
    std::string from;
    bool tls = false;
  } rows[] = {
      {"TLS from the proxy, naming a client", "127.0.0.1", Header(0x21, 0x11, kInet4), true,
       "192.0.2.7", true},
      {"from the proxy, naming a client", "127.0.0.1", Header(0x21, 0x11, kInet4), true,
       "192.0.2.7"},
      {"from the proxy, its own (LOCAL)", "127.0.0.1", Header(0x20, 0x00, ""), true, "127.0.0.1"},
      {"from the proxy without a header", "127.0.0.1", "", false, ""},
      {"a client naming another address", "127.0.0.9", Header(0x21, 0x11, kInet4), false, ""},
      {"a client without a header", "127.0.0.9", "", true, "127.0.0.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vq::testing::TempDir dir("vq-relay-proxy-");
    auto st = testing::StoreWithInvitation(dir.Join("relay.db"), "peer-behind-proxy");
    ASSERT_NE(st, nullptr);

    Options o;
    o.state_dir = dir.Join("state");
    o.admin_port = -1;
    o.listeners = {ListenerOptions{}};
    o.listeners[0].port = 0;
    o.listeners[0].tls = r.tls;
    o.listeners[0].proxy_from = {r.proxy};
    auto relay = Relay::Start(o, st);
    ASSERT_TRUE(relay) << relay.error().message();
    ASSERT_TRUE((*relay)->Listeners()[0].url.starts_with(r.tls ? "https://" : "http://"));
    EXPECT_EQ((*relay)->Listeners()[0].pin.empty(), !r.tls);

    std::string body = R"({"peer_id":"peer-behind-proxy","claim_token":"claim-token",)"
                       R"("host_token":"host-token-host-token-host-token-0123"})";
    std::string request =
        "POST /v1/host/claim HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const int port = (*relay)->Listeners()[0].port;
    std::string reply = r.tls ? SendTls(port, r.header, request) : Send(port, r.header + request);
    EXPECT_EQ(reply.starts_with("HTTP/1.1 200"), r.claimed) << reply;
    auto row = st->GetPeer("peer-behind-proxy");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->claimed_from, r.from);
    EXPECT_EQ((*row)->host_digest.empty(), !r.claimed);
  }
}

TEST(ProxiedListenerTest, TheProxysOwnConnectionsAreNotHeldToTheRateOfNewOnes) {
  struct Row {
    const char* name;
    std::string proxy;
    std::string header;
    bool limited;
  } rows[] = {
      {"through the proxy", "127.0.0.1", Header(0x21, 0x11, kInet4), false},
      {"straight from a client", "127.0.0.9", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vq::testing::TempDir dir("vq-relay-proxy-");
    auto opened = store::OpenSQLite(dir.Join("relay.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    Options o;
    o.state_dir = dir.Join("state");
    o.admin_port = -1;
    o.limits.new_connections = RateLimit{1, 2};
    o.listeners = {ListenerOptions{}};
    o.listeners[0].port = 0;
    o.listeners[0].tls = false;
    o.listeners[0].proxy_from = {r.proxy};
    auto relay = Relay::Start(o, std::shared_ptr<store::Store>(std::move(*opened)));
    ASSERT_TRUE(relay) << relay.error().message();
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
      std::string reply =
          Send((*relay)->Listeners()[0].port, r.header +
                                                  "GET /v1/nowhere HTTP/1.1\r\nHost: relay\r\n"
                                                  "Connection: close\r\n\r\n");
      if (reply.starts_with("HTTP/1.1 429")) {
        ++refused;
      } else {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
      }
    }
    EXPECT_EQ(refused > 0, r.limited) << refused;
  }
}

TEST(ProxiedListenerTest, ConnectionsWaitingForTheirHeaderMeetTheCap) {
  vq::testing::TempDir dir("vq-relay-proxy-");
  auto opened = store::OpenSQLite(dir.Join("relay.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  Options o;
  o.state_dir = dir.Join("state");
  o.admin_port = -1;
  o.limits.connections_per_address = 2;
  o.limits.handshake_time = std::chrono::minutes(5);
  o.listeners = {ListenerOptions{}};
  o.listeners[0].port = 0;
  o.listeners[0].tls = false;
  o.listeners[0].proxy_from = {"127.0.0.1"};
  auto relay = Relay::Start(o, std::shared_ptr<store::Store>(std::move(*opened)));
  ASSERT_TRUE(relay) << relay.error().message();
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>((*relay)->Listeners()[0].port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Three silent connections where the proxy may have two waiting: one is let go at
  // once. Which one is not fixed: each is counted on the thread that serves it, in
  // whatever order those threads run, not in the order they were accepted.
  std::vector<pollfd> conns;
  for (int i = 0; i < 3; ++i) conns.push_back({open(), POLLIN, 0});
  ASSERT_GT(::poll(conns.data(), conns.size(), 60'000), 0) << "no connection was closed";
  std::vector<int> held;
  for (const auto& p : conns) {
    char b;
    if (::recv(p.fd, &b, 1, MSG_DONTWAIT) != 0) held.push_back(p.fd);
  }
  // The one refused was refused because the other two were counted then: both are
  // still waiting, and both are served once their header comes.
  ASSERT_EQ(held.size(), 2u);
  for (int fd : held) {
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request = Header(0x21, 0x11, kInet4) +
                          "GET /v1/nowhere HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  }
  for (const auto& p : conns) ::close(p.fd);
}

}  // namespace
}  // namespace vq::relay
