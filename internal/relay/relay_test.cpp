// vq-relay's server between stand-in hosts (the host's wire protocol over the
// project's HTTP client, tunnel dialer and SSH server) and operators, over real TLS
// on loopback, with the SQLite store.
#include "internal/relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/relay/log.h"
#include "testing/certs/certs.h"
#include "testing/clock/stepped_clock.h"
#include "testing/relayserver/relay_testing.h"

namespace vq::relay {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::StandInHost;
using vq::testing::SteppedClock;
using vq::testing::TempDir;
using json = nlohmann::json;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogQuiet(true);
    dir_ = std::make_unique<TempDir>("vq-relay-");
    OpenStore();
    alice_ = AddOperator("alice", false);
    bob_ = AddOperator("bob", false);
    root_ = AddOperator("root", true);
    o_.state_dir = dir_->Join("state");
    ListenerOptions lo;
    lo.port = 0;
    o_.listeners = {lo};
    o_.admin_port = 0;
    o_.ping_interval = 200ms;
    o_.dial_timeout = 5s;
    o_.threads = 2;
  }
  void TearDown() override { relay_.reset(); }

  void OpenStore() {
    auto st = store::OpenSQLite(dir_->Join("relay.db"));
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  std::string AddOperator(const std::string& name, bool admin) {
    std::string token = *proto::RandomToken(32);
    auto op = store_->AddOperator(name, TokenDigest(token), admin);
    EXPECT_TRUE(op) << op.error().message();
    return token;
  }

  void StartRelay() {
    auto r = Relay::Start(o_, store_);
    ASSERT_TRUE(r) << r.error().message();
    relay_ = std::move(*r);
    url_ = relay_->Listeners()[0].url;
    pin_ = relay_->Listeners()[0].pin;
    auto d = tlscfg::NewEndpointDialer(url_, "", "", "", pin_, std::nullopt, true);
    ASSERT_TRUE(d) << d.error().message();
    dialer_ = *d;
  }

  Reply Op(const std::string& method, const std::string& path, const std::string& body,
           const std::string& token) {
    return testing::Request(*dialer_, url_, method, path, body, token);
  }
  // An invitation registered by `token`'s operator.
  proto::Invitation Invite(const std::string& token, std::chrono::seconds valid = 3600s) {
    auto inv = testing::MakeInvitation(url_, pin_, *proto::RandomID(12), "");
    inv.ExpiresAt = rfc3339::FormatUTC(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
        valid);
    json body = {
        {"peer_id", inv.PeerID}, {"claim_token", inv.ClaimToken}, {"expires_at", inv.ExpiresAt}};
    auto r = Op("POST", "/v1/operator/invitations", body.dump(), token);
    EXPECT_EQ(r.status, 200) << r.code;
    return inv;
  }
  std::unique_ptr<StandInHost> ReadyHost(const proto::Invitation& inv) {
    auto h = std::make_unique<StandInHost>(inv);
    EXPECT_EQ(h->Claim().status, 200);
    EXPECT_EQ(h->Start(1).status, 200);
    EXPECT_EQ(h->OpenEvents().status, 200);
    EXPECT_TRUE(h->WaitEvent("ready", 1, 5s));
    return h;
  }
  Result<std::shared_ptr<Conn>> OpenTunnel(const std::string& peer_id, const std::string& token,
                                           int attempts = 1) {
    relayproto::TunnelTimings t;
    t.attempts = attempts;
    return sshcore::DialRelayTunnel(Context(), *dialer_, token,
                                    "/v1/tunnel/operator?peer_id=" + peer_id, t);
  }
  std::string Metrics() {
    auto port = relay_->AdminURL().substr(relay_->AdminURL().rfind(':') + 1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
      (void)!::write(fd, req.data(), req.size());
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  // A metric's value as printed, or empty.
  std::string Metric(const std::string& name) {
    std::string page = Metrics();
    auto at = page.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return page.substr(at, page.find('\n', at) - at);
  }

  std::unique_ptr<TempDir> dir_;
  std::shared_ptr<store::Store> store_;
  std::string alice_, bob_, root_;
  Options o_;
  std::unique_ptr<Relay> relay_;
  std::string url_, pin_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
};

TEST_F(RelayTest, HostRequestsAndEveryRefusalTheHostMaps) {
  StartRelay();
  auto inv = Invite(alice_);
  StandInHost host(inv);
  auto unknown = inv;
  unknown.PeerID = "unknownpeer1";
  StandInHost stranger(unknown);
  StandInHost second(inv);
  auto code = [](const Reply& r) { return std::to_string(r.status) + " " + r.code; };

  EXPECT_EQ(code(stranger.Claim()), "401 unknown_peer");
  EXPECT_EQ(code(host.Claim(std::string(40, 'x'))), "401 invalid_claim_token");
  EXPECT_EQ(code(host.Start(1)), "401 unauthorized");  // not claimed yet
  EXPECT_EQ(code(host.Claim()), "200 ");
  EXPECT_EQ(code(host.Claim()), "200 ");  // a retried claim of the same host
  EXPECT_EQ(code(second.Claim()), "409 invite_already_claimed");
  EXPECT_EQ(code(second.Start(1)), "401 unauthorized");
  EXPECT_EQ(code(host.Start(1)), "200 ");
  EXPECT_EQ(code(host.Start(1)), "409 stale_session_seq");
  EXPECT_EQ(code(host.OpenEvents(second.HostToken())), "401 unauthorized");
  EXPECT_EQ(code(host.Post("/v1/host/claim", "{not json", "")), "400 bad_request");
  EXPECT_EQ(code(host.Post("/v1/nothing", "", "")), "404 not_found");
  EXPECT_EQ(code(testing::Request(host.Dialer(), inv.RelayURL, "GET", "/v1/host/claim", "", "")),
            "405 method_not_allowed");
  EXPECT_EQ(code(host.End()), "200 ");
  EXPECT_EQ(code(host.End()), "410 session_not_active");
  EXPECT_EQ(code(host.OpenEvents()), "410 session_not_active");
  EXPECT_EQ(code(host.Start(2)), "200 ");

  // A tunnel nobody asked for.
  auto tunnel = sshcore::DialRelayTunnel(Context(), host.Dialer(), host.HostToken(),
                                         "/v1/tunnel/host?peer_id=" + inv.PeerID + "&session_id=" +
                                             host.SessionID() + "&tunnel_id=nosuchtunnel1");
  ASSERT_FALSE(tunnel);
  auto* api = errors::As<relayproto::APIError>(tunnel.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "unknown_tunnel");

  // An invitation that ran out before its claim.
  auto late = Invite(alice_, -1s);
  StandInHost late_host(late);
  EXPECT_EQ(code(late_host.Claim()), "410 invite_expired");

  // A revoked peer is refused everywhere the host asks, as the fatal refusal.
  EXPECT_EQ(Op("POST", "/v1/operator/revoke", json{{"peer_id", inv.PeerID}}.dump(), alice_).status,
            200);
  EXPECT_EQ(code(host.Claim()), "410 peer_revoked");
  EXPECT_EQ(code(host.Start(3)), "410 peer_revoked");
  EXPECT_EQ(code(host.OpenEvents()), "410 peer_revoked");
  tunnel = sshcore::DialRelayTunnel(Context(), host.Dialer(), host.HostToken(),
                                    "/v1/tunnel/host?peer_id=" + inv.PeerID + "&session_id=" +
                                        host.SessionID() + "&tunnel_id=nosuchtunnel1");
  ASSERT_FALSE(tunnel);
  api = errors::As<relayproto::APIError>(tunnel.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "peer_revoked");
}

TEST_F(RelayTest, EventsPingSupersedeAndOperatorEnd) {
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  EXPECT_TRUE(host->WaitEvent("ping", 2, 5s));

  // A second stream of the same session takes over; the first is told so.
  EXPECT_EQ(host->OpenEvents().status, 200);
  std::string data;
  EXPECT_TRUE(host->WaitEvent("end", 1, 5s, &data));
  EXPECT_EQ(json::parse(data)["reason"], "sse_superseded");
  EXPECT_TRUE(host->WaitEvent("ready", 2, 5s));

  auto s = Op("GET", "/v1/operator/session?peer_id=" + inv.PeerID, "", alice_);
  ASSERT_EQ(s.status, 200) << s.code;
  auto sj = json::parse(s.body);
  EXPECT_EQ(sj["session_id"], host->SessionID());
  EXPECT_EQ(sj["host_online"], true);
  EXPECT_GT(sj["remaining_seconds"].get<int>(), 7000);

  EXPECT_EQ(Op("POST", "/v1/operator/end", json{{"peer_id", inv.PeerID}}.dump(), alice_).status,
            200);
  EXPECT_TRUE(host->WaitEvent("end", 2, 5s, &data));
  EXPECT_EQ(json::parse(data)["reason"], "stopped_by_operator");
  EXPECT_TRUE(host->WaitStreamsEnded(2, 5s));
  EXPECT_EQ(Op("GET", "/v1/operator/session?peer_id=" + inv.PeerID, "", alice_).code,
            "session_not_active");
  // The host may start again after an operator's end.
  EXPECT_EQ(host->Start(2).status, 200);
}

TEST_F(RelayTest, ExpiredSessionEndsItsStream) {
  StartRelay();
  auto inv = Invite(alice_);
  StandInHost host(inv);
  ASSERT_EQ(host.Claim().status, 200);
  // Two seconds: the relay keeps whole seconds and rounds the expiry down, so a
  // session of one may end within moments of its start, before the stream opens.
  ASSERT_EQ(host.Start(1, 2).status, 200);
  ASSERT_EQ(host.OpenEvents().status, 200);
  std::string data;
  ASSERT_TRUE(host.WaitEvent("end", 1, 10s, &data));
  EXPECT_EQ(json::parse(data)["reason"], "expired");
  EXPECT_EQ(host.OpenEvents().code, "session_not_active");
}

// The operator's side reaches the host through the real OpenSSH client that
// vq-operator drives, and the remote command's exit status comes back.
TEST_F(RelayTest, OpenSSHReachesTheHostThroughTheRelay) {
  StartRelay();
  auto keygen = vq::testing::RunProgram(
      {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "op", "-f", dir_->Join("op_key")},
       {},
       ""},
      "", 20s);
  ASSERT_TRUE(keygen && keygen->exit_code == 0);
  ASSERT_TRUE(vq::testing::WriteFile(dir_->Join("alice-token"), alice_));
  std::filesystem::permissions(dir_->Join("alice-token"), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
  auto op = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto out =
        vq::testing::RunProgram({args, {"VQ_OPERATOR_DIR=" + dir_->Join("op")}, ""}, "", 60s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  };
  auto invite = op({"invite", "--relay", url_, "--pin", pin_, "--operator-token-file",
                    dir_->Join("alice-token"), "--key", dir_->Join("op_key.pub"), "--alias",
                    "Relay test", "--valid", "1h"});
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  auto text = vq::testing::ReadFile(dir_->Join("op/invite.json"));
  ASSERT_TRUE(text);
  proto::Invitation inv;
  ASSERT_TRUE(proto::DecodeStrictJSON(*text, 65536, inv));
  auto host = ReadyHost(inv);

  auto ssh = op({"ssh", "-F", "none", "--", "echo", "hi"});
  EXPECT_EQ(ssh.exit_code, 7) << ssh.err;
  EXPECT_EQ(ssh.out, "ran: echo hi\n");
  EXPECT_EQ(host->Connected(), 1);
  EXPECT_EQ(Metric("vq_relay_dial_seconds_count"), "1");
}

TEST_F(RelayTest, RevocationEndsTheRunningHostAndRefusesItAfterwards) {
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  host->GoSilent();
  auto tunnel = OpenTunnel(inv.PeerID, alice_);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(host->WaitSilentTunnels(1, 10s));

  EXPECT_EQ(Op("POST", "/v1/operator/revoke", json{{"peer_id", inv.PeerID}}.dump(), alice_).status,
            200);
  // The stream closes without an "end" (no end reason reads as a withdrawn
  // invitation to the host); its reconnection is answered 410 "peer_revoked".
  ASSERT_TRUE(host->WaitStreamsEnded(1, 5s));
  EXPECT_EQ(host->Count("end"), 0);
  EXPECT_EQ(host->OpenEvents().code, "peer_revoked");
  // The tunnel was cut.
  char b;
  EXPECT_FALSE((*tunnel)->Read(&b, 1));

  auto peers = json::parse(Op("GET", "/v1/operator/peers", "", alice_).body)["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["state"], "revoked");
  auto trail = store_->ListAudit(100, inv.PeerID);
  ASSERT_TRUE(trail);
  std::vector<std::string> events;
  for (const auto& e : *trail) events.push_back(e.event + ":" + e.actor);
  EXPECT_EQ(events,
            (std::vector<std::string>{"registered:alice", "claimed:host", "session_started:host",
                                      "dialled:alice", "revoked:alice"}));
  EXPECT_EQ((*trail)[1].address, "127.0.0.1");
}

TEST_F(RelayTest, AnOperatorNeitherSeesNorTouchesAnothersPeer) {
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  std::string body = json{{"peer_id", inv.PeerID}}.dump();
  struct Case {
    const char* what;
    std::string method, path, body;
  } cases[] = {
      {"session", "GET", "/v1/operator/session?peer_id=" + inv.PeerID, ""},
      {"end", "POST", "/v1/operator/end", body},
      {"revoke", "POST", "/v1/operator/revoke", body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Op(c.method, c.path, c.body, bob_);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.code, "unknown_peer");
  }
  auto tunnel = OpenTunnel(inv.PeerID, bob_);
  ASSERT_FALSE(tunnel);
  auto* api = errors::As<relayproto::APIError>(tunnel.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "unknown_peer");
  EXPECT_EQ(host->Count("dial"), 0);
  EXPECT_EQ(json::parse(Op("GET", "/v1/operator/peers", "", bob_).body)["peers"].size(), 0u);
  // A peer of bob's own with alice's name is refused as taken, not shown.
  EXPECT_EQ(Op("POST", "/v1/operator/invitations",
               json{{"peer_id", inv.PeerID},
                    {"claim_token", std::string(40, 'c')},
                    {"expires_at", inv.ExpiresAt}}
                   .dump(),
               bob_)
                .code,
            "peer_exists");

  // Alice's session went on untouched; the admin sees every peer and may act.
  auto mine = json::parse(Op("GET", "/v1/operator/peers", "", alice_).body)["peers"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["state"], "active");
  EXPECT_EQ(mine[0]["operator"], "alice");
  EXPECT_EQ(mine[0]["host_online"], true);
  EXPECT_EQ(mine[0]["claimed_from"], "127.0.0.1");
  auto all = json::parse(Op("GET", "/v1/operator/peers", "", root_).body)["peers"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Op("GET", "/v1/operator/session?peer_id=" + inv.PeerID, "", root_).status, 200);
  EXPECT_EQ(Op("GET", "/v1/operator/peers", "", "nosuchtoken").code, "unauthorized");
}

TEST_F(RelayTest, RateLimitsAnswer429WithRetryAfterAndTheHostRetriesThrough) {
  // The rates refill only as the test moves this clock: an address's window stays
  // full however slowly the machine gets to the next request, and frees exactly one
  // token for each Retry-After a client waits out.
  auto clock = std::make_shared<SteppedClock>();
  o_.limits_clock = clock;
  o_.limits.unauthenticated_requests = {1, 3};
  o_.limits.new_connections = {1, 5};
  StartRelay();
  auto inv = Invite(alice_);
  StandInHost host(inv);
  ASSERT_EQ(host.Claim().status, 200);
  ASSERT_EQ(host.Start(1).status, 200);
  auto unknown = inv;
  unknown.PeerID = "unknownpeer1";
  StandInHost stranger(unknown);
  // Unauthenticated requests beyond the burst: 429 with a Retry-After.
  Reply r;
  int refused_401 = 0;
  for (int i = 0; i < 10 && (r = stranger.Claim()).status != 429; ++i)
    refused_401 += r.status == 401;
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code, "rate_limited");
  EXPECT_EQ(r.retry_after, "1");
  EXPECT_LE(refused_401, 3);

  // New connections beyond the address's rate: the host's tunnel upgrade is told to
  // come back, and its retry gets through; its event stream is never refused.
  for (int i = 0; i < 20; ++i) {
    if (stranger.Post("/v1/nothing", "", "").status == 0) break;
  }
  ASSERT_EQ(host.OpenEvents().status, 200);
  ASSERT_TRUE(host.WaitEvent("ready", 1, 5s));
  // Each client waits a Retry-After's seconds in a twentieth of the real time, and
  // the limits' clock moves on by the whole of it.
  struct Waits {
    Mutex mu;
    std::vector<std::chrono::steady_clock::duration> seen VQ_GUARDED_BY(mu);
  } host_waits, operator_waits;
  auto timings = [&](Waits& w) {
    relayproto::TunnelTimings t;
    t.attempts = 3;
    t.retry_after_second = 50ms;
    t.on_wait = [&w, clock, unit = t.retry_after_second](std::chrono::steady_clock::duration d) {
      {
        MutexLock lk(w.mu);
        w.seen.push_back(d);
      }
      clock->Advance(d / unit * std::chrono::seconds(1));
    };
    return t;
  };
  host.SetTunnelTimings(timings(host_waits));
  // The operator's tunnel comes from the same address, and is refused first as well:
  // its retry takes the one token its wait freed, and the host's dial finds none.
  auto tunnel = sshcore::DialRelayTunnel(Context(), *dialer_, alice_,
                                         "/v1/tunnel/operator?peer_id=" + inv.PeerID,
                                         timings(operator_waits));
  ASSERT_TRUE(tunnel) << tunnel.error().message() << " host: " << host.DialError();
  using Seen = std::vector<std::chrono::steady_clock::duration>;
  MutexLock lo(operator_waits.mu);
  EXPECT_EQ(operator_waits.seen, Seen{50ms});
  MutexLock lh(host_waits.mu);
  EXPECT_EQ(host_waits.seen, Seen{50ms}) << "the host's tunnel is refused once, for 1 s";
}

// Writes a raw TCP connection to the relay's listener; -1 on failure.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the relay closed the connection within `bound`.
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

// Sockets this process holds (the relay's and the test's): the database's files
// come and go with its connection pool.
int OpenSockets() {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    n += !ec && target.string().rfind("socket:", 0) == 0;
  }
  return n;
}

TEST_F(RelayTest, HostileClientsAreBoundedInTimeAndDescriptors) {
  o_.limits.handshake_time = 500ms;
  o_.limits.head_time = 500ms;
  o_.limits.connections_per_address = 100;
  o_.limits.new_connections = {0, 0};
  StartRelay();
  int port = relay_->Listeners()[0].port;
  int before = OpenSockets();

  {
    SCOPED_TRACE("a TLS handshake that never comes");
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithin(fd, 10s));
    ::close(fd);
  }
  {
    SCOPED_TRACE("a half-sent ClientHello");
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    ASSERT_EQ(::write(fd, hello, sizeof hello - 1), static_cast<ssize_t>(sizeof hello - 1));
    EXPECT_TRUE(ClosedWithin(fd, 10s));
    ::close(fd);
  }
  {
    SCOPED_TRACE("a head that never ends");
    auto c = dialer_->DialTLS(Context());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write("GET /v1/host/events?peer_id=x HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    // The relay closes it (end of stream or a reset); only a relay that never does
    // leaves the read to this deadline.
    char b;
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto n = (*c)->Read(&b, 1);
    EXPECT_TRUE(n ? *n == 0 : n.error().kind() != ErrorKind::timeout)
        << (n ? "read a byte" : n.error().message());
  }
  {
    SCOPED_TRACE("a 1 MiB header");
    auto c = dialer_->DialTLS(Context());
    ASSERT_TRUE(c) << c.error().message();
    // Written from a thread: the relay stops reading long before the end.
    std::thread writer([&] {
      [[maybe_unused]] auto st = (*c)->Write("POST /v1/host/claim HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                             std::string(1 << 20, 'a') + "\r\n\r\n");
    });
    std::string got;
    char buf[512];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (*c)->ForceClose();
    writer.join();
    EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got;
    EXPECT_NE(got.find("\"too_large\""), std::string::npos);
  }
  {
    SCOPED_TRACE("5,000 connections from one address");
    std::vector<int> fds;
    for (int i = 0; i < 5000; ++i) {
      int fd = Connect(port);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    ASSERT_EQ(fds.size(), 5000u);
    // The relay never holds more than the address's cap; beyond it a connection is
    // closed at once, the others go with the handshake time-out.
    EXPECT_LE(std::stoi(Metric("vq_relay_connections")), 100);
    int closed = 0;
    for (int fd : fds) closed += ClosedWithin(fd, 10s);
    EXPECT_EQ(closed, 5000);
    for (int fd : fds) ::close(fd);
    auto counted = [&] {
      return std::stoll(Metric("vq_relay_connections_refused_total")) +
             std::stoll(Metric("vq_relay_tls_handshake_failures_total"));
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (counted() < 5002 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // And the two earlier handshakes that never came.
    EXPECT_EQ(counted(), 5002);
  }
  // Everything the relay took for these clients is given back.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (OpenSockets() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_LE(OpenSockets(), before);
  EXPECT_EQ(Metric("vq_relay_connections"), "0");
}

// A host that stops reading leaves the tunnel's writes to it pending: the relay cuts
// that tunnel after its write stall instead of holding it for ever.
TEST_F(RelayTest, ATunnelWhoseHostNeverReadsIsCut) {
  o_.limits.write_stall = 1s;
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  host->GoSilent();
  auto tunnel = OpenTunnel(inv.PeerID, alice_);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(host->WaitSilentTunnels(1, 10s));
  EXPECT_EQ(Metric("vq_relay_tunnels_active"), "1");
  std::thread writer([&] {
    const std::string chunk(256 * 1024, 'x');
    for (int i = 0; i < 4096; ++i) {
      if (!(*tunnel)->Write(chunk)) break;
    }
  });
  char b;
  auto n = (*tunnel)->Read(&b, 1);  // ends when the relay cuts the tunnel
  EXPECT_FALSE(n && *n > 0);
  (*tunnel)->ForceClose();
  writer.join();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Metric("vq_relay_tunnels_active") != "0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Metric("vq_relay_tunnels_active"), "0");
  // The host's session itself goes on.
  EXPECT_EQ(Op("GET", "/v1/operator/session?peer_id=" + inv.PeerID, "", alice_).status, 200);
}

TEST_F(RelayTest, ATunnelPerSessionBeyond32IsRefused) {
  o_.limits.tunnels_per_session = 2;
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  host->GoSilent();
  auto t1 = OpenTunnel(inv.PeerID, alice_);
  auto t2 = OpenTunnel(inv.PeerID, alice_);
  ASSERT_TRUE(t1 && t2);
  auto t3 = OpenTunnel(inv.PeerID, alice_);
  ASSERT_FALSE(t3);
  auto* api = errors::As<relayproto::APIError>(t3.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "too_many_tunnels");
  (*t1)->ForceClose();
  (*t2)->ForceClose();
}

TEST_F(RelayTest, DrainClosesStreamsWithoutEndAndARestartedRelayTakesItsHostsBack) {
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  EXPECT_EQ(Metric("vq_relay_hosts_online"), "1");
  EXPECT_EQ(Metric("vq_relay_sessions_active"), "1");
  int port = relay_->Listeners()[0].port;
  relay_->Drain();
  ASSERT_TRUE(host->WaitStreamsEnded(1, 5s));
  EXPECT_EQ(host->Count("end"), 0);
  relay_.reset();

  o_.listeners[0].port = port;
  StartRelay();
  EXPECT_EQ(relay_->Listeners()[0].pin, inv.TLSPin);
  EXPECT_EQ(host->OpenEvents().status, 200);
  EXPECT_TRUE(host->WaitEvent("ready", 2, 5s));
}

// Rotation with overlap: each listener presents its own leaf, and an invitation
// pinned to either reaches the same relay; the made leaves are kept (key 0600) and
// presented again after a restart, given files are used as they are.
TEST_F(RelayTest, EachListenerPresentsItsOwnIdentity) {
  testcerts::CertSpec spec;
  spec.common_name = "given";
  spec.ip_addresses = {"127.0.0.1"};
  auto given = testcerts::SelfSigned(spec);
  ASSERT_TRUE(vq::testing::WriteFile(dir_->Join("given.pem"), given.cert_pem));
  ASSERT_TRUE(vq::testing::WriteFile(dir_->Join("given.key"), given.key_pem));
  std::filesystem::permissions(dir_->Join("given.key"), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  ListenerOptions next, files;
  next.port = 0;
  next.identity = "next";
  files.port = 0;
  files.cert_file = dir_->Join("given.pem");
  files.key_file = dir_->Join("given.key");
  o_.listeners.push_back(next);
  o_.listeners.push_back(files);
  StartRelay();
  auto ls = relay_->Listeners();
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_NE(ls[0].pin, ls[1].pin);
  EXPECT_EQ(ls[2].pin, given.Pin());
  EXPECT_EQ(std::filesystem::status(o_.state_dir + "/key-next.pem").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& l : ls) {
    SCOPED_TRACE(l.url);
    auto inv = Invite(alice_);
    inv.RelayURL = l.url;
    inv.TLSPin = l.pin;
    auto host = ReadyHost(inv);
    // A pin of another listener is refused by the host's own dialer.
    auto wrong = inv;
    wrong.TLSPin = l.pin == ls[0].pin ? ls[1].pin : ls[0].pin;
    StandInHost stranger(wrong);
    EXPECT_EQ(stranger.Claim().status, 0);
  }
  auto pins = std::vector<std::string>{ls[0].pin, ls[1].pin};
  relay_.reset();
  for (auto& l : o_.listeners) l.port = 0;
  StartRelay();
  EXPECT_EQ(relay_->Listeners()[0].pin, pins[0]);
  EXPECT_EQ(relay_->Listeners()[1].pin, pins[1]);
}

TEST_F(RelayTest, MetricsAndHealthOnTheAdminListener) {
  StartRelay();
  auto inv = Invite(alice_);
  auto host = ReadyHost(inv);
  Op("GET", "/v1/operator/peers", "", "wrong");
  std::string page = Metrics();
  for (const char* line :
       {"vq_relay_hosts_online 1", "vq_relay_sessions_active 1", "vq_relay_tunnels_active 0",
        "vq_relay_bytes_relayed_total{direction=\"to_host\"} 0",
        "vq_relay_refusals_total{code=\"unauthorized\"} 1", "vq_relay_dial_seconds_count 0",
        "vq_relay_dial_seconds_bucket{le=\"+Inf\"} 0", "# TYPE vq_relay_dial_seconds histogram",
        "process_open_fds "}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  }
  EXPECT_GE(std::stoi(Metric("vq_relay_tls_handshakes_total")), 4);
  // /healthz answers "ok".
  auto port = relay_->AdminURL().substr(relay_->AdminURL().rfind(':') + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 3), "ok\n");
}

TEST_F(RelayTest, StartFailuresAreErrors) {
  StartRelay();
  struct Case {
    std::string host;
    int port;
    std::string message;
  } cases[] = {
      {"127.0.0.1", relay_->Listeners()[0].port,
       "cannot listen on 127.0.0.1:" + std::to_string(relay_->Listeners()[0].port) +
           ": Address already in use"},
      {"relay.test", 0, "listen address must be an IP address: relay.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Options o = o_;
    o.state_dir = dir_->Join("second");
    ListenerOptions lo;
    lo.host = c.host;
    lo.port = c.port;
    o.listeners = {lo};
    auto r = Relay::Start(o, store_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A host that stops reading leaves the tunnel's writes to it pending, with the
// operator's side stalled behind them; a drain (SIGTERM) must still end that tunnel
// and return, long before the write stall would cut it.
TEST_F(RelayTest, DrainEndsATunnelWhoseHostStoppedReading) {
  o_.limits.write_stall = 1h;
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  auto host = ReadyHost(Invite(alice_));
  host->GoSilent();
  auto tunnel = OpenTunnel(host->Invitation().PeerID, alice_);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(host->WaitSilentTunnels(1, 10s));

  // Written without waiting until the socket takes no more: every buffer on the way
  // to the host is full.
  NonBlockingConn* nb = (*tunnel)->NonBlocking();
  ASSERT_NE(nb, nullptr);
  const std::string chunk(256 * 1024, 'x');
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) {
    auto w = nb->TryWrite(chunk);
    ASSERT_TRUE(w) << w.error().message();
    if (w->wait == TryStep::Wait::none) {
      auto f = nb->TryFlush();
      ASSERT_TRUE(f) << f.error().message();
      w = f;
    }
    if (w->wait != TryStep::Wait::none) {
      pollfd p{nb->Descriptor(), POLLOUT, 0};
      full = ::poll(&p, 1, 2000) == 0;  // still full after a while: the splice stalled
    }
  }
  ASSERT_TRUE(full);

  Mutex mu;
  CondVar cv;
  bool drained = false;
  std::thread drainer([&] {
    relay_->Drain();
    MutexLock lk(mu);
    drained = true;
    cv.NotifyAll();
  });
  bool ended;
  {
    MutexLock lk(mu);
    ended = cv.WaitUntil(mu, std::chrono::steady_clock::now() + 30s,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return drained; });
  }
  if (!ended) {  // lets the stuck tunnel go, so that the test can end
    (*tunnel)->ForceClose();
    host->CloseSilentTunnels();
  }
  drainer.join();
  EXPECT_TRUE(ended) << "Drain did not end the stalled tunnel";
  // The relay closed the operator's side of it (end of stream or a reset), rather
  // than leaving it open with its threads stopped.
  char b;
  (*tunnel)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto n = (*tunnel)->Read(&b, 1);
  EXPECT_TRUE(n ? *n == 0 : n.error().kind() != ErrorKind::timeout)
      << (n ? "read a byte" : n.error().message());
  (*tunnel)->ForceClose();
  host->CloseSilentTunnels();
}

}  // namespace
}  // namespace vq::relay
