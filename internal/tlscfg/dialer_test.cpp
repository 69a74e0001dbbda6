#include "internal/tlscfg/dialer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/httpc/url_error.h"
#include "testing/certs/certs.h"
#include "testing/ports/ports.h"
#include "testing/relay/tls_server.h"

namespace vq::tlscfg {
namespace {

using namespace std::chrono_literals;
using testcerts::Cert;
using testcerts::CertSpec;

const char* const kCertSentence =
    "协助服务器安全证书校验未通过，请确认使用的是协助者最新发送的协助包";
const char* const kTimeoutSentence = "连接协助服务器超时，请检查网络连接或切换网络后重试";
const char* const kCutSentence =
    "连接协助服务器时被网络中断，请检查本机网络、关闭代理/防火墙拦截或切换手机热点后重试";
const char* const kNoHostSentence = "无法解析协助服务器地址，请检查本机网络或 DNS 后重试";
const char* const kRefusedSentence = "暂时无法连上协助服务器，请稍后重试或联系协助者确认服务状态";
const char* const kOtherSentence = "无法连接协助服务器，请检查网络连接后重试";

// A TLS echo server that notes the SNI name and ALPN protocol it saw.
class EchoServer {
 public:
  explicit EchoServer(testrelay::TlsServerOptions opts)
      : server_(std::move(opts), [this](std::shared_ptr<TlsConn> c, std::uint64_t) {
          {
            MutexLock lk(mu_);
            sni_ = c->RequestedServerName();
            alpn_ = c->NegotiatedProtocol();
          }
          char buf[256];
          for (;;) {
            auto n = c->Read(buf, sizeof buf);
            if (!n || !c->Write(std::string_view(buf, *n))) return false;
          }
        }) {}
  int Port() const { return server_.Port(); }
  std::string Sni() {
    MutexLock lk(mu_);
    return sni_;
  }
  std::string Alpn() {
    MutexLock lk(mu_);
    return alpn_;
  }
  testrelay::TlsServer& server() { return server_; }

 private:
  Mutex mu_;
  std::string sni_ VQ_GUARDED_BY(mu_);
  std::string alpn_ VQ_GUARDED_BY(mu_);
  testrelay::TlsServer server_;
};

testrelay::TlsServerOptions WithCert(Cert c) {
  testrelay::TlsServerOptions o;
  o.cert = std::move(c);
  return o;
}

std::string Local(int port) { return "https://127.0.0.1:" + std::to_string(port); }
std::string Named(int port) { return "https://relay.test:" + std::to_string(port); }

// Dials `primary` through an override to the local server.
Result<std::shared_ptr<Conn>> DialVia(int port, const std::string& primary, const std::string& pin,
                                      const std::optional<std::string>& roots = std::nullopt) {
  auto d = NewEndpointDialer(primary, "", Local(port), "", pin, roots, true);
  if (!d) return d.error();
  return (*d)->DialTLS(Context());
}

void ExpectEcho(Conn& c) {
  ASSERT_TRUE(c.Write("ping").has_value());
  char buf[4];
  ASSERT_TRUE(ReadFull(c, buf, 4).has_value());
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(EndpointDialer, PinnedLeafWithoutChainAndOverrideKeepsThePrimaryName) {
  Cert leaf = testcerts::RelayLeaf();
  EchoServer srv(WithCert(leaf));
  // The primary port is closed: only the override can be what answered.
  std::string padded_override = " ";
  padded_override.append(Local(srv.Port())).append(" ");
  auto d = NewEndpointDialer(" https://relay.test:1 ", "", padded_override, "",
                             leaf.PinUpperWithColons(), std::nullopt, true);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ((*d)->PrimaryURL().String(), "https://relay.test:1");
  EXPECT_FALSE((*d)->FallbackURL().has_value());
  auto c = (*d)->DialTLS(Context());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE((*d)->UsedFallback());
  ExpectEcho(**c);
  EXPECT_EQ(srv.Sni(), "relay.test");
  EXPECT_EQ(srv.Alpn(), "http/1.1");
  EXPECT_EQ(static_cast<TlsConn&>(**c).Version(), "TLSv1.3");
}

TEST(TlsConn, OneReaderOneWriterThenDeadlineAndForceClose) {
  Cert leaf = testcerts::RelayLeaf();
  EchoServer srv(WithCert(leaf));
  auto c = DialVia(srv.Port(), Named(srv.Port()), leaf.Pin());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::shared_ptr<Conn> conn = *c;

  // Writing and reading at once from two threads on one TLS connection.
  std::string sent;
  for (int i = 0; sent.size() < (1 << 20); ++i) sent += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    while (got.size() < sent.size()) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n) return;
      got.append(buf, *n);
    }
  });
  for (std::size_t off = 0; off < sent.size(); off += 3000) {
    ASSERT_TRUE(conn->Write(std::string_view(sent).substr(off, 3000)).has_value());
  }
  reader.join();
  EXPECT_TRUE(got == sent);

  char b;
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  auto timed = conn->Read(&b, 1);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind(), ErrorKind::timeout);
  conn->SetReadDeadline(std::nullopt);

  // A read blocked on one thread ends when another forces the connection closed.
  std::atomic<bool> returned{false};
  std::optional<Error> err;
  std::thread blocked([&] {
    auto r = conn->Read(&b, 1);
    if (!r) err = r.error();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // let it block; the outcome is the same if not
  // No deadline is set any more and the server sends nothing: only the close ends it.
  conn->ForceClose();
  conn->ForceClose();
  blocked.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->kind(), ErrorKind::timeout) << err->message();
  EXPECT_FALSE(conn->Write("x").has_value());
}

TEST(EndpointDialer, PinnedCheckRefusals) {
  auto now = testcerts::Clock::now();
  Cert ca = testcerts::MakeCA();
  CertSpec expired;
  expired.dns_names = {"relay.test"};
  expired.not_before = now - 48h;
  expired.not_after = now - 1s;
  CertSpec future;
  future.dns_names = {"relay.test"};
  future.not_before = now + 60s;
  CertSpec other_name;
  other_name.dns_names = {"other.test", "*.relay.test"};
  CertSpec cn_only;  // common name relay.test, no alternative names
  CertSpec dns_only;
  dns_only.dns_names = {"relay.test"};
  CertSpec wildcard_two_labels;
  wildcard_two_labels.dns_names = {"*.test"};

  struct Case {
    const char* name;
    Cert cert;
    bool pin_other;   // pin some other certificate
    bool ip_primary;  // the primary names 127.0.0.1
    std::string want;
  };
  Cert trusted_leaf = testcerts::SignedBy(dns_only, ca);
  Case cases[] = {
      {"expired one second ago", testcerts::SelfSigned(expired), false, false,
       "pinned server certificate is expired or not yet valid"},
      {"not yet valid", testcerts::SelfSigned(future), false, false,
       "pinned server certificate is expired or not yet valid"},
      {"SAN names other hosts", testcerts::SelfSigned(other_name), false, false,
       "pinned certificate SAN does not match relay.test: x509: certificate is valid for "
       "other.test, *.relay.test, not relay.test"},
      {"common name only", testcerts::SelfSigned(cn_only), false, false,
       "pinned certificate SAN does not match relay.test: x509: certificate has no subject "
       "alternative names, so it is not valid for relay.test"},
      {"IP literal missing from SAN", testcerts::SelfSigned(dns_only), false, true,
       "pinned certificate SAN does not match 127.0.0.1: x509: certificate is valid for "
       "relay.test, not 127.0.0.1"},
      {"trusted leaf, other fingerprint", trusted_leaf, true, false,
       "TLS certificate fingerprint mismatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer srv(WithCert(c.cert));
    std::string pin = c.pin_other ? testcerts::RelayLeaf().Pin() : c.cert.Pin();
    auto conn =
        DialVia(srv.Port(), c.ip_primary ? Local(srv.Port()) : Named(srv.Port()), pin, ca.cert_pem);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.want);
    EXPECT_EQ(conn.error().kind(), ErrorKind::certificate);
    EXPECT_EQ(FriendlyNetError(conn.error()), kCertSentence);
    // The server saw the handshake fail: nothing stays open.
    EXPECT_TRUE(srv.server().WaitFailedHandshakes(1, 5s));
  }
}

TEST(EndpointDialer, PinnedNameRuleOfTheLeaf) {
  struct Case {
    const char* san;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"RELAY.Test", "relay.test", true},
      {"relay.test", "Relay.TEST", true},
      {"*.test", "relay.test", true},  // one label behind the wildcard is enough
      {"*.relay.test", "a.relay.test", true},
      {"*.relay.test", "a.b.relay.test", false},  // exactly one label
      {"*.relay.test", "relay.test", false},
      {"rel*.test", "relay.test", false},  // only a whole leading label is a wildcard
      {"*", "relay", false},
      {"relay.test.other", "relay.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.san) + " for " + c.host);
    CertSpec spec;
    spec.dns_names = {c.san};
    Cert leaf = testcerts::SelfSigned(spec);
    EchoServer srv(WithCert(leaf));
    auto conn =
        DialVia(srv.Port(), "https://" + std::string(c.host) + ":" + std::to_string(srv.Port()),
                leaf.Pin());
    if (c.accepted) {
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      ExpectEcho(**conn);
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message().rfind(
                    std::string("pinned certificate SAN does not match ") + c.host + ": ", 0),
                0u)
          << conn.error().message();
    }
  }
}

TEST(EndpointDialer, StandardVerificationWithoutPin) {
  Cert ca = testcerts::MakeCA();
  CertSpec named;
  named.dns_names = {"relay.test"};
  CertSpec with_ip = named;
  with_ip.ip_addresses = {"127.0.0.1"};
  {
    SCOPED_TRACE("self-signed leaf, host name");
    EchoServer srv(WithCert(testcerts::RelayLeaf()));
    auto c = DialVia(srv.Port(), Named(srv.Port()), "");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::certificate) << c.error().message();
    EXPECT_EQ(FriendlyNetError(c.error()), kCertSentence);
  }
  {
    SCOPED_TRACE("trusted chain, host name");
    EchoServer srv(WithCert(testcerts::SignedBy(named, ca)));
    auto c = DialVia(srv.Port(), Named(srv.Port()), "", ca.cert_pem);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ExpectEcho(**c);
  }
  {
    SCOPED_TRACE("trusted chain, wrong host name");
    EchoServer srv(WithCert(testcerts::SignedBy(named, ca)));
    auto c = DialVia(srv.Port(), "https://elsewhere.test:" + std::to_string(srv.Port()), "",
                     ca.cert_pem);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::certificate) << c.error().message();
  }
  {
    SCOPED_TRACE("trusted chain, IP literal missing from SAN");
    EchoServer srv(WithCert(testcerts::SignedBy(named, ca)));
    auto c = DialVia(srv.Port(), Local(srv.Port()), "", ca.cert_pem);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "x509: certificate is valid for relay.test, not 127.0.0.1");
    EXPECT_EQ(srv.Sni(), "");
  }
  {
    SCOPED_TRACE("trusted chain, IP literal in SAN");
    EchoServer srv(WithCert(testcerts::SignedBy(with_ip, ca)));
    auto c = DialVia(srv.Port(), Local(srv.Port()), "", ca.cert_pem);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ExpectEcho(**c);
    EXPECT_EQ(srv.Sni(), "");  // no SNI for IP literals
  }
}

TEST(EndpointDialer, RefusesATLS12OnlyServer) {
  testrelay::TlsServerOptions o;
  o.tls12_only = true;
  EchoServer srv(o);
  auto c = DialVia(srv.Port(), Named(srv.Port()), o.cert.Pin());
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("tls handshake"), std::string::npos) << c.error().message();
}

TEST(EndpointDialer, ConstructionErrors) {
  std::string pin = testcerts::RelayLeaf().Pin();
  const std::pair<std::array<const char*, 3>, const char*> cases[] = {
      {{"http://relay.test", "", ""},
       "primary url: server URL must be a plain https://host[:port] address"},
      {{"https://relay.test", "https://a/b", ""},
       "fallback url: server URL must be a plain https://host[:port] address"},
      {{"https://relay.test", "", "127.0.0.1:8443"},
       "override url: server URL must be a plain https://host[:port] address"},
  };
  for (const auto& [urls, want] : cases) {
    auto d = NewEndpointDialer(urls[0], urls[1], urls[2], "", pin, std::nullopt, true);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), want);
  }
  auto bad_pin = NewEndpointDialer("https://relay.test", "", "", "", "abc", std::nullopt, true);
  ASSERT_FALSE(bad_pin.has_value());
  EXPECT_EQ(bad_pin.error().message(), "TLS pin must be a 64-character SHA-256 hex string");
}

// A listening socket that never accepts: connects succeed, handshakes hang.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

Result<std::shared_ptr<Conn>> DialURL(const std::string& url, DialerTimings t = {}) {
  auto d = NewEndpointDialer(url, "", "", "", testcerts::RelayLeaf().Pin(), std::nullopt, true, t);
  if (!d) return d.error();
  return (*d)->DialTLS(Context());
}

TEST(FriendlyNetError, SentencesForRealFailures) {
  EXPECT_EQ(FriendlyNetError(std::nullopt), "");

  testports::HeldLoopbackPort nobody_listens;
  auto refused = DialURL(Local(nobody_listens.Port()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::refused) << refused.error().message();
  EXPECT_EQ(FriendlyNetError(refused.error()), kRefusedSentence);

  {
    // The server cuts every connection before the handshake ends.
    testrelay::TlsServerOptions o;
    SilentListener l;
    std::thread cutter([&] {
      int c = ::accept(l.fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);  // the ClientHello begins
      linger lg{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(c);
    });
    auto cut = DialURL(Local(l.port));
    cutter.join();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(FriendlyNetError(cut.error()), kCutSentence) << cut.error().message();
  }
  {
    SilentListener l;
    DialerTimings t;
    t.dial_timeout = 200ms;
    auto slow = DialURL(Local(l.port), t);
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(errors::Is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
    EXPECT_EQ(FriendlyNetError(slow.error()), kTimeoutSentence);
  }
  {
    DialerTimings t;
    t.dial_timeout = 5s;
    auto unknown = DialURL("https://no-such-relay.invalid", t);
    ASSERT_FALSE(unknown.has_value());
    if (errors::Is(unknown.error(), ErrDeadlineExceeded)) {
      GTEST_SKIP() << "the resolver did not answer here: " << unknown.error().message();
    }
    EXPECT_EQ(unknown.error().kind(), ErrorKind::no_such_host) << unknown.error().message();
    EXPECT_EQ(FriendlyNetError(unknown.error()), kNoHostSentence);
  }
}

TEST(FriendlyNetError, RowsInOrderAndRequestErrorsLookAtTheirCause) {
  const std::pair<Error, const char*> cases[] = {
      {Error("x509: certificate signed by unknown authority; i/o timeout"), kCertSentence},
      {Error::Wrap("tls handshake: %w", ErrDeadlineExceeded), kTimeoutSentence},
      {Error("read tcp: i/o timeout"), kTimeoutSentence},
      {Error("unexpected EOF"), kCutSentence},
      {Error("read: connection reset by peer"), kCutSentence},
      {Error("dial tcp: lookup x: no such host"), kNoHostSentence},
      {Error("dial tcp 127.0.0.1:1: connect: connection refused"), kRefusedSentence},
      {Error("something else"), kOtherSentence},
      {Error::WrapWithDetail(httpc::URLError{"Post", "https://relay.test/v1/host/claim"},
                             "Post \"https://relay.test/v1/host/claim\": %w",
                             Error("connect: connection refused")),
       kRefusedSentence},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(err.message());
    EXPECT_EQ(FriendlyNetError(err), want);
  }
}

TEST(EndpointDialer, CancellingEndsADialAtOnce) {
  SilentListener l;
  auto d = NewEndpointDialer(Local(l.port), "", "", "", testcerts::RelayLeaf().Pin(), std::nullopt,
                             true);
  ASSERT_TRUE(d.has_value());
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r = (*d)->DialTLS(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace vq::tlscfg
