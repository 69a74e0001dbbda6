#include "tools/tlsbridge/tls_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/sshcore/buffered_conn.h"
#include "internal/tlscfg/dialer.h"
#include "testing/certs/certs.h"
#include "testing/relay/tls_server.h"

namespace vq::tlsbridge {
namespace {

using tlscfg::TlsConn;

// A relay tunnel's connection as the upgrade hands it over: the bytes read behind
// the reply come first.
ConnEnd Tunnel(std::shared_ptr<TlsConn> conn, std::string early) {
  return ConnEnd{std::make_shared<sshcore::bufferedConn>(std::move(conn), std::move(early))};
}

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads until the end of the stream; the error, if the stream failed instead.
Result<std::string> ReadAll(ByteStream& s) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) {
      if (errors::Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

std::string ReadFd(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

void WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// TLS connections to a local server: the client's end, and the server's end handed
// over to the test.
class TlsPairs {
  static testrelay::TlsServerOptions Options(testcerts::Cert leaf) {
    testrelay::TlsServerOptions o;
    o.cert = std::move(leaf);
    return o;
  }

 public:
  struct Pair {
    std::shared_ptr<TlsConn> client;
    std::shared_ptr<TlsConn> server;
  };

  Pair Connect() {
    auto d = tlscfg::NewEndpointDialer("https://relay.test:" + std::to_string(server_.Port()), "",
                                       "https://127.0.0.1:" + std::to_string(server_.Port()), "",
                                       leaf_.Pin(), std::nullopt, true);
    EXPECT_TRUE(d.has_value());
    auto c = (*d)->DialTLS(Context());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    MutexLock lk(mu_);
    cv_.Wait(mu_, [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return !accepted_.empty(); });
    Pair p{std::dynamic_pointer_cast<TlsConn>(*c), accepted_.front()};
    accepted_.pop_front();
    return p;
  }

 private:
  testcerts::Cert leaf_ = testcerts::RelayLeaf();
  Mutex mu_;
  CondVar cv_;
  std::deque<std::shared_ptr<TlsConn>> accepted_ VQ_GUARDED_BY(mu_);
  testrelay::TlsServer server_{Options(leaf_), [this](std::shared_ptr<TlsConn> c, std::uint64_t) {
                                 MutexLock lk(mu_);
                                 accepted_.push_back(std::move(c));
                                 cv_.NotifyAll();
                                 return true;
                               }};
};

// More than a chunk, a socket buffer and a TLS record, and not a multiple of any.
constexpr std::size_t kBig = 3 * 1024 * 1024 + 12345;

TEST(TlsBridge, TlsToTlsCarriesBothWaysAndEachEndGoesOnAsAHalfClose) {
  TlsPairs pairs;
  auto a = pairs.Connect();
  auto b = pairs.Connect();
  Status bridged;
  std::thread bridge([&] {
    bridged = Bridge(Tunnel(a.server, "read behind the head|"), Tunnel(b.server, "and here|"));
  });
  const std::string to_b = Bytes(kBig, 1), to_a = Bytes(kBig, 2), more = Bytes(70000, 3);
  // Both directions are full at once; a's end reaches b while b still writes.
  std::thread a_writes([&] {
    ASSERT_TRUE(a.client->Write(to_b).has_value());
    ASSERT_TRUE(a.client->CloseWrite().has_value());
  });
  Result<std::string> at_a = Error("not read");
  std::thread a_reads([&] { at_a = ReadAll(*a.client); });
  ASSERT_TRUE(b.client->Write(to_a).has_value());
  auto at_b = ReadAll(*b.client);
  ASSERT_TRUE(at_b.has_value()) << at_b.error().message();
  EXPECT_TRUE(*at_b == "read behind the head|" + to_b);
  // After its peer's end, b's direction still carries.
  ASSERT_TRUE(b.client->Write(more).has_value());
  ASSERT_TRUE(b.client->CloseWrite().has_value());
  a_writes.join();
  a_reads.join();
  ASSERT_TRUE(at_a.has_value()) << at_a.error().message();
  EXPECT_TRUE(*at_a == "and here|" + to_a + more);
  bridge.join();
  EXPECT_TRUE(bridged.has_value()) << bridged.error().message();
}

TEST(TlsBridge, DescriptorsToTlsEndWithTheirOwnDirection) {
  TlsPairs pairs;
  auto t = pairs.Connect();
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  Status bridged;
  std::thread bridge(
      [&] { bridged = Bridge(FdEnd{.in = in[0], .out = out[1]}, Tunnel(t.server, "early|")); });
  const std::string down = Bytes(kBig, 4), up = Bytes(kBig, 5);
  std::thread tls_side([&] {
    ASSERT_TRUE(t.client->Write(down).has_value());
    ASSERT_TRUE(t.client->CloseWrite().has_value());
  });
  // The TLS end closes the output pipe: reading it ends, while input still flows.
  std::string got_down = ReadFd(out[0]);
  EXPECT_TRUE(got_down == "early|" + down);
  std::string got_up;
  std::thread up_reader([&] {
    auto r = ReadAll(*t.client);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    got_up = *r;
  });
  WriteFd(in[1], up);
  ::close(in[1]);
  up_reader.join();
  tls_side.join();
  EXPECT_TRUE(got_up == up);
  bridge.join();
  EXPECT_TRUE(bridged.has_value()) << bridged.error().message();
  for (int fd : {in[0], out[0]}) ::close(fd);
}

TEST(TlsBridge, AResetEndsBothDirectionsAtOnce) {
  TlsPairs pairs;
  auto a = pairs.Connect();
  auto b = pairs.Connect();
  Status bridged;
  std::thread bridge([&] { bridged = Bridge(ConnEnd{a.server}, ConnEnd{b.server}); });
  ASSERT_TRUE(a.client->Write("hello").has_value());
  char buf[5];
  ASSERT_TRUE(ReadFull(*b.client, buf, sizeof buf).has_value());
  // A reset, not a half-close: connecting a TCP socket to AF_UNSPEC drops it so.
  sockaddr sa{};
  sa.sa_family = AF_UNSPEC;
  ASSERT_EQ(::connect(a.client->NonBlocking()->Descriptor(), &sa, sizeof sa), 0);
  // b says nothing and keeps its end open: only the failure can end the bridge.
  bridge.join();
  EXPECT_FALSE(bridged.has_value());
  // and b's end was closed with it: reading it ends.
  (void)ReadAll(*b.client);
}

}  // namespace
}  // namespace vq::tlsbridge
