// The change feed on SQLite: a change made through another store on the relay's
// database file (as `vq-relay revoke` and `end-all` make it, with no word to the
// relay) reaches the host whose event stream the relay holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/relay/files.h"
#include "internal/relay/relay.h"
#include "internal/relay/store/store.h"
#include "testing/relayserver/invited_store.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay {
namespace {

using namespace std::chrono_literals;

// A plain connection to the relay; reads with a bound.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool Send(const std::string& s) {
    return ok_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `needle` arrived, the relay closed (closed_ set) or `bound` passed.
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (got_.find(needle) == std::string::npos) {
      if (closed_ || std::chrono::steady_clock::now() >= until) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) closed_ = true;
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Closed() const { return closed_; }
  const std::string& Got() const { return got_; }

 private:
  int fd_;
  bool ok_ = false;
  bool closed_ = false;
  std::string got_;
};

std::string Post(const std::string& path, const std::string& body, const std::string& bearer) {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n" +
         (bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ChangeFeedTest, AChangeThroughAnotherStoreReachesTheHeldStream) {
  struct Row {
    const char* name;
    bool revoke;      // else the session ends
    std::string end;  // the stream's last event, empty: closed without one
  } rows[] = {
      {"revoked", true, ""},
      {"ended", false, "{\"reason\":\"stopped_by_operator\"}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vq::testing::TempDir dir("vq-relay-feed-");
    const std::string db = dir.Join("relay.db");
    auto st = testing::StoreWithInvitation(db, "peer-on-sqlite");
    ASSERT_NE(st, nullptr);

    Options o;
    o.state_dir = dir.Join("state");
    o.admin_port = -1;  // nobody can tell it: only the feed
    o.listeners = {ListenerOptions{}};
    o.listeners[0].port = 0;
    o.listeners[0].tls = false;
    auto relay = Relay::Start(o, st);
    ASSERT_TRUE(relay) << relay.error().message();
    const int port = (*relay)->Listeners()[0].port;
    const std::string host_token = "host-token-host-token-host-token-0123";

    Conn c(port);
    ASSERT_TRUE(c.Send(Post("/v1/host/claim",
                            R"({"peer_id":"peer-on-sqlite","claim_token":"claim-token",)"
                            R"("host_token":")" +
                                host_token + R"("})",
                            "")));
    ASSERT_TRUE(c.ReadUntil("{}", 10s)) << c.Got();
    ASSERT_TRUE(c.Send(Post("/v1/host/sessions/start",
                            R"({"peer_id":"peer-on-sqlite","session_id":"session-0001",)"
                            R"("session_seq":1,"ticket_cipher":"sealed","duration_seconds":600})",
                            host_token)));
    ASSERT_TRUE(c.ReadUntil("remaining_seconds", 10s)) << c.Got();
    ASSERT_TRUE(
        c.Send("GET /v1/host/events?peer_id=peer-on-sqlite&session_id=session-0001 "
               "HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " +
               host_token + "\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("event: ready", 10s)) << c.Got();

    // Another store on the same file, as a command run beside the relay opens it.
    auto other = store::OpenSQLite(db);
    ASSERT_TRUE(other) << other.error().message();
    auto done = r.revoke ? (*other)->RevokePeer("peer-on-sqlite")
                         : (*other)->EndSession("peer-on-sqlite", "session-0001");
    ASSERT_TRUE(done && *done);
    if (r.end.empty()) {
      EXPECT_FALSE(c.ReadUntil("event: end", 10s));
      EXPECT_TRUE(c.Closed()) << c.Got();
    } else {
      EXPECT_TRUE(c.ReadUntil("event: end\ndata: " + r.end, 10s)) << c.Got();
    }
  }
}

}  // namespace
}  // namespace vq::relay
