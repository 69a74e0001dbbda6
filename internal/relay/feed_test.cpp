// Relays sharing one database, on SQLite: a change made through another store on
// the relay's database file (as `vq-relay revoke` and `end-all` make it, with no
// word to the relay, or as another node of a fleet does) reaches the host whose
// event stream the relay holds, with the reason its row records; and whether a host
// is online is answered alike by every node, from the rows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/relay/files.h"
#include "internal/relay/relay.h"
#include "internal/relay/store/store.h"
#include "testing/ports/ports.h"
#include "testing/relayserver/invited_store.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay {
namespace {

using namespace std::chrono_literals;

// A plain connection to the relay; reads with a bound.
class Conn {
 public:
  explicit Conn(int port) : fd_(testports::DialLoopback(port, 1s)), ok_(fd_ >= 0) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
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
  const int fd_;
  const bool ok_;
  bool closed_ = false;
  std::string got_;
};

std::string Post(const std::string& path, const std::string& body, const std::string& bearer) {
  return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n" +
         (bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHostToken = "host-token-host-token-host-token-0123";

// Opens the event stream of a session that runs; false (with the failure reported)
// when it did not open.
bool OpenEvents(Conn& c, const std::string& peer_id, const std::string& session_id) {
  EXPECT_TRUE(c.Send("GET /v1/host/events?peer_id=" + peer_id + "&session_id=" + session_id +
                     " HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + kHostToken +
                     "\r\n\r\n"));
  if (!c.ReadUntil("event: ready", 10s)) {
    ADD_FAILURE() << c.Got();
    return false;
  }
  return true;
}

// Claims `peer_id`, starts session `session_id` and opens its event stream on `c`;
// false (with the failure reported) when a step failed.
bool StartHost(Conn& c, const std::string& peer_id, const std::string& session_id) {
  EXPECT_TRUE(c.Send(Post("/v1/host/claim",
                          R"({"peer_id":")" + peer_id + R"(","claim_token":"claim-token",)" +
                              R"("host_token":")" + kHostToken + R"("})",
                          "")));
  if (!c.ReadUntil("{}", 10s)) {
    ADD_FAILURE() << c.Got();
    return false;
  }
  EXPECT_TRUE(
      c.Send(Post("/v1/host/sessions/start",
                  R"({"peer_id":")" + peer_id + R"(","session_id":")" + session_id +
                      R"(","session_seq":1,"ticket_cipher":"sealed","duration_seconds":600})",
                  kHostToken)));
  if (!c.ReadUntil("remaining_seconds", 10s)) {
    ADD_FAILURE() << c.Got();
    return false;
  }
  return OpenEvents(c, peer_id, session_id);
}

// A relay in plain HTTP on the store, with nothing to tell it but the database.
std::unique_ptr<Relay> StartRelay(const vq::testing::TempDir& dir, const std::string& name,
                                  std::shared_ptr<store::Store> st, const std::string& node_id) {
  Options o;
  o.state_dir = dir.Join("state-" + name);
  o.admin_port = -1;
  o.listeners = {ListenerOptions{}};
  o.listeners[0].port = 0;
  o.listeners[0].tls = false;
  o.node_id = node_id;
  auto relay = Relay::Start(o, std::move(st));
  EXPECT_TRUE(relay) << relay.error().message();
  return relay ? std::move(*relay) : nullptr;
}

TEST(ChangeFeedTest, AChangeThroughAnotherStoreReachesTheHeldStream) {
  struct Row {
    const char* name;
    std::function<Result<bool>(store::Store&)> change;
    std::string end;  // the stream's last event, empty: closed without one
  } rows[] = {
      {"revoked", [](store::Store& st) { return st.RevokePeer("peer-on-sqlite"); }, ""},
      {"ended by an operator",
       [](store::Store& st) {
         return st.EndSession("peer-on-sqlite", "session-0001", "stopped_by_operator");
       },
       "{\"reason\":\"stopped_by_operator\"}"},
      // What the relay told directly says too: the relay is being looked after.
      {"ended by end-all",
       [](store::Store& st) -> Result<bool> {
         auto ended = st.EndAllSessions("server_shutdown");
         if (!ended) return ended.error();
         return ended->size() == 1;
       },
       "{\"reason\":\"server_shutdown\"}"},
      // The host that ended it needs no word of it.
      {"ended by its host",
       [](store::Store& st) { return st.EndSession("peer-on-sqlite", "session-0001", ""); }, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vq::testing::TempDir dir("vq-relay-feed-");
    const std::string db = dir.Join("relay.db");
    auto st = testing::StoreWithInvitation(db, "peer-on-sqlite");
    ASSERT_NE(st, nullptr);

    auto relay = StartRelay(dir, "one", st, "");
    ASSERT_NE(relay, nullptr);
    Conn c(relay->Listeners()[0].port);
    ASSERT_TRUE(StartHost(c, "peer-on-sqlite", "session-0001"));

    // Another store on the same file, as a command run beside the relay opens it.
    auto other = store::OpenSQLite(db);
    ASSERT_TRUE(other) << other.error().message();
    auto done = r.change(**other);
    ASSERT_TRUE(done && *done);
    if (r.end.empty()) {
      EXPECT_FALSE(c.ReadUntil("event: end", 10s));
      EXPECT_TRUE(c.Closed()) << c.Got();
    } else {
      EXPECT_TRUE(c.ReadUntil("event: end\ndata: " + r.end, 10s)) << c.Got();
    }
  }
}

// The operator's list of peers from a node that does not hold the host's stream:
// online as the node that does says, while that node's heartbeat is good.
TEST(FleetOnlineTest, EveryNodeAnswersWhetherAHostIsOnline) {
  vq::testing::TempDir dir("vq-relay-online-");
  const std::string db = dir.Join("relay.db");
  auto st = testing::StoreWithInvitation(db, "peer-held");
  ASSERT_NE(st, nullptr);
  auto holder = StartRelay(dir, "a", st, "node-a");
  ASSERT_NE(holder, nullptr);
  auto other = store::OpenSQLite(db);
  ASSERT_TRUE(other) << other.error().message();
  std::shared_ptr<store::Store> other_store = std::move(*other);
  auto asked = StartRelay(dir, "b", other_store, "node-b");
  ASSERT_NE(asked, nullptr);
  Conn host(holder->Listeners()[0].port);
  ASSERT_TRUE(StartHost(host, "peer-held", "session-held"));

  // Peers whose rows name nodes as a killed or a running node leaves them.
  const auto now = std::chrono::system_clock::now();
  const auto op = st->OperatorByTokenDigest(TokenDigest("operator-token"));
  ASSERT_TRUE(op && op->has_value());
  struct Staged {
    const char* peer;
    const char* node;  // empty: the row names none
    std::optional<std::chrono::system_clock::time_point> alive_until;
    bool online;
  } staged[] = {
      {"peer-on-running", "node-running", now + 1h, true},
      {"peer-on-killed", "node-killed", now - 1s, false},
      {"peer-on-unknown", "node-never-beat", std::nullopt, false},
      // A row naming the asked node itself, whose registry knows better: no stream.
      {"peer-left-on-b", "node-b", now + 1h, false},
      {"peer-nowhere", "", std::nullopt, false},
  };
  for (const auto& s : staged) {
    store::Peer p;
    p.peer_id = s.peer;
    p.operator_id = (*op)->id;
    p.claim_digest = "unused";
    p.invite_expires_at = now + 1h;
    ASSERT_TRUE(st->AddPeer(p));
    auto started = st->StartSession(s.peer, "s", 1, "c", now + 1h);
    ASSERT_TRUE(started && *started);
    if (*s.node != '\0') {
      auto held = st->HoldStream(s.peer, "s", s.node, 1);
      ASSERT_TRUE(held && *held);
    }
    if (s.alive_until) {
      ASSERT_TRUE(st->NodeHeartbeat(s.node, *s.alive_until, now - 24h));
    }
  }

  // Each node's answer: peer id -> host_online.
  auto onlineOn = [&](Relay& r) {
    Conn c(r.Listeners()[0].port);
    EXPECT_TRUE(
        c.Send("GET /v1/operator/peers HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer "
               "operator-token\r\nConnection: close\r\n\r\n"));
    c.ReadUntil("\r\n\r\n{never}", 10s);
    std::map<std::string, bool> out;
    auto body = c.Got().find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos) << c.Got();
    if (body == std::string::npos) return out;
    auto list = nlohmann::json::parse(c.Got().substr(body + 4), nullptr, false);
    EXPECT_TRUE(list.contains("peers")) << c.Got();
    if (!list.contains("peers")) return out;
    for (const auto& e : list["peers"]) out[e["peer_id"]] = e["host_online"];
    return out;
  };
  std::map<std::string, bool> want = {{"peer-held", true}};
  for (const auto& s : staged) want[s.peer] = s.online;
  EXPECT_EQ(onlineOn(*asked), want) << "asked the node that does not hold the stream";
  want["peer-left-on-b"] = true;  // for node a, node b's heartbeat is good
  EXPECT_EQ(onlineOn(*holder), want) << "asked the node that holds it";

  // The holder stops: at once its host counts as offline everywhere; the host
  // coming back on node b makes it online again.
  holder->Drain();
  EXPECT_FALSE(onlineOn(*asked)["peer-held"]);
  Conn back(asked->Listeners()[0].port);
  ASSERT_TRUE(OpenEvents(back, "peer-held", "session-held"));
  EXPECT_TRUE(onlineOn(*asked)["peer-held"]);
}

// A relay alone (no node name) writes nothing of its streams into the rows.
TEST(FleetOnlineTest, ARelayAloneLeavesTheRowsAlone) {
  vq::testing::TempDir dir("vq-relay-alone-");
  auto st = testing::StoreWithInvitation(dir.Join("relay.db"), "peer-alone");
  ASSERT_NE(st, nullptr);
  auto relay = StartRelay(dir, "alone", st, "");
  ASSERT_NE(relay, nullptr);
  Conn host(relay->Listeners()[0].port);
  ASSERT_TRUE(StartHost(host, "peer-alone", "session-alone"));
  auto p = st->GetPeer("peer-alone");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->stream_node, "");
  auto nodes = st->ListNodes();
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
}

}  // namespace
}  // namespace vq::relay
