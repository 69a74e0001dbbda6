// The dev relay between a stand-in host (the host's wire protocol over our HTTP
// client, tunnel dialer and SSH server) and the operator tool driving the real
// OpenSSH client.
#include "tools/dev-relay/dev_relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/base64url.h"
#include "internal/base/rfc3339.h"
#include "internal/httpc/client.h"
#include "internal/proto/invitation.h"
#include "internal/proto/records.h"
#include "internal/proto/ticket.h"
#include "internal/sshcore/host_key.h"
#include "internal/sshcore/server.h"
#include "internal/sshcore/tunnel.h"
#include "internal/tlscfg/dialer.h"
#include "testing/sshclient/sshclient.h"
#include "tools/vq-operator/relay_client.h"

namespace vq::devrelay {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vq::testing::Process;
using vq::testing::RunProgram;
using vq::testing::TempDir;

struct Event {
  std::string name;
  std::string data;
};

// Plays the host's side of the relay protocol: claim, session start with a sealed
// ticket, the event stream, and an SSH server on every tunnel a "dial" asks for.
class StandInHost {
 public:
  explicit StandInHost(proto::Invitation inv) : inv_(std::move(inv)) {
    auto d = tlscfg::NewEndpointDialer(inv_.RelayURL, "", "", "", inv_.TLSPin, std::nullopt, true);
    EXPECT_TRUE(d) << d.error().message();
    dialer_ = *d;
    host_token_ = *proto::RandomToken(32);
    auto key = sshcore::HostKey::Generate();
    EXPECT_TRUE(key);
    key_ = *key;
  }
  ~StandInHost() {
    cancel_();
    tasks_.Wait();
  }

  // Status and error code of one control request.
  std::pair<int, std::string> Post(const std::string& path, const std::string& body,
                                   const std::string& bearer) {
    httpc::Client c(dialer_->HTTPTransport(), 10s);
    httpc::Request req{"POST", inv_.RelayURL + path, {{"Content-Type", "application/json"}}, body};
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto resp = c.Do(Context(), req);
    if (!resp) return {0, resp.error().message()};
    auto text = (*resp)->ReadAtMost(4096);
    std::string code;
    if (text) {
      if (auto env = proto::DecodeErrorEnvelope(*text)) code = env->Code;
    }
    return {(*resp)->Status(), code};
  }

  std::pair<int, std::string> Claim(const std::string& claim_token) {
    return Post("/v1/host/claim",
                proto::EncodeJSON(proto::HostClaimRequest{inv_.PeerID, claim_token, host_token_}),
                "");
  }
  std::pair<int, std::string> Claim() { return Claim(inv_.ClaimToken); }

  std::pair<int, std::string> Start(std::int64_t seq, std::int64_t duration = 7200) {
    std::string id = *proto::RandomID(16);
    proto::SessionTicket t{std::string(proto::kTicketProtocol),
                           id,
                           seq,
                           base64url::Encode(key_->PublicBlob()),
                           "windows",
                           "amd64",
                           "2099-01-01T00:00:00Z"};
    auto cipher = proto::EncryptTicket(inv_.PairKey, inv_.PeerID, t);
    EXPECT_TRUE(cipher);
    proto::HostSessionStartRequest r{inv_.PeerID, id, seq, *cipher, duration};
    auto out = Post("/v1/host/sessions/start", proto::EncodeJSON(r), host_token_);
    if (out.first == 200) session_id_ = id;
    return out;
  }

  std::pair<int, std::string> End() {
    return Post("/v1/host/sessions/end",
                proto::EncodeJSON(proto::HostSessionEndRequest{inv_.PeerID, session_id_}),
                host_token_);
  }

  // Opens the event stream; its status, and on 200 a reader that records events
  // and serves dials until the stream ends.
  int OpenEvents(std::string bearer = "") {
    if (bearer.empty()) bearer = host_token_;
    auto client = std::make_shared<httpc::Client>(dialer_->HTTPTransport());
    httpc::Request req{
        "GET",
        inv_.RelayURL + "/v1/host/events?peer_id=" + inv_.PeerID + "&session_id=" + session_id_,
        {{"Authorization", "Bearer " + bearer}, {"Accept", "text/event-stream"}},
        ""};
    auto resp = client->Do(ctx_, req);
    if (!resp) return 0;
    int status = (*resp)->Status();
    if (status != 200) return status;
    std::shared_ptr<httpc::Response> body = std::move(*resp);
    tasks_.Go([this, body, client] {
      std::string name, data;
      for (;;) {
        auto line = body->ReadLine();
        if (!line) break;
        std::string l = *line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.rfind("event:", 0) == 0) {
          name = l.substr(6);
          name.erase(0, name.find_first_not_of(' '));
        } else if (l.rfind("data:", 0) == 0) {
          data = l.substr(5);
          data.erase(0, data.find_first_not_of(' '));
        } else if (l.empty() && !name.empty()) {
          if (name == "dial") Dial(json::parse(data)["tunnel_id"]);
          MutexLock lk(mu_);
          events_.push_back({name, data});
          cv_.NotifyAll();
          name.clear();
          data.clear();
        }
      }
      MutexLock lk(mu_);
      ++streams_ended_;
      cv_.NotifyAll();
    });
    return status;
  }

  bool WaitEvent(const std::string& name, int count, std::chrono::milliseconds timeout,
                 std::string* data = nullptr) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
                           int n = 0;
                           for (const auto& e : events_) {
                             if (e.name == name && ++n == count) {
                               if (data) *data = e.data;
                               return true;
                             }
                           }
                           return false;
                         });
  }
  bool WaitStreamsEnded(int n, std::chrono::milliseconds timeout) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return streams_ended_ >= n; });
  }
  int Connected() {
    MutexLock lk(mu_);
    return connected_;
  }

  // Tunnels are dialled and then left alone: never read, never written.
  void GoSilent() {
    MutexLock lk(mu_);
    silent_ = true;
  }
  bool WaitSilentTunnels(std::size_t n, std::chrono::milliseconds timeout) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return held_.size() >= n; });
  }

  void CloseSilentTunnels() {
    MutexLock lk(mu_);
    for (auto& c : held_) c->ForceClose();
  }

  const std::string& HostToken() const { return host_token_; }
  const std::string& SessionID() const { return session_id_; }

 private:
  void Dial(const std::string& tunnel_id) {
    tasks_.Go([this, tunnel_id] {
      auto conn =
          sshcore::DialRelayTunnel(ctx_, *dialer_, host_token_,
                                   "/v1/tunnel/host?peer_id=" + inv_.PeerID +
                                       "&session_id=" + session_id_ + "&tunnel_id=" + tunnel_id);
      if (!conn) return;
      {
        MutexLock lk(mu_);
        if (silent_) {
          held_.push_back(*conn);
          cv_.NotifyAll();
          return;
        }
      }
      sshcore::ServeOptions o;
      o.host_key = key_;
      o.operator_key = *base64url::Decode(inv_.OperatorPubKey);
      o.services.run_command = [](const Context&, std::string_view command, const execpty::Reader&,
                                  const execpty::Writer& out,
                                  const execpty::Writer&) -> std::int64_t {
        [[maybe_unused]] auto st = out("ran: " + std::string(command) + "\n");
        return 7;
      };
      o.on_connected = [this] {
        MutexLock lk(mu_);
        ++connected_;
        cv_.NotifyAll();
      };
      sshcore::ServeOneSSHConn(ctx_, *conn, o);
    });
  }

  proto::Invitation inv_;
  std::shared_ptr<tlscfg::EndpointDialer> dialer_;
  std::string host_token_;
  std::string session_id_;
  std::shared_ptr<sshcore::HostKey> key_;
  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Event> events_ VQ_GUARDED_BY(mu_);
  int streams_ended_ VQ_GUARDED_BY(mu_) = 0;
  int connected_ VQ_GUARDED_BY(mu_) = 0;
  bool silent_ VQ_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Conn>> held_ VQ_GUARDED_BY(mu_);
  TaskGroup tasks_;

 public:
  void InitContext() { std::tie(ctx_, cancel_) = WithCancel(Context()); }
};

class DevRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("vq-devrelay-");
    StartRelay(0);
    auto keygen = RunProgram(
        {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "op", "-f", dir_->Join("op_key")},
         {},
         ""},
        "", 20s);
    ASSERT_TRUE(keygen && keygen->exit_code == 0);
  }

  void StartRelay(int port) {
    Options o;
    o.state_dir = dir_->Join("relay");
    o.port = port;
    o.ping_interval = 200ms;
    o.dial_timeout = 5s;
    o.verbose = false;
    auto r = DevRelay::Start(o);
    ASSERT_TRUE(r) << r.error().message();
    relay_ = std::move(*r);
  }

  testing::Outcome Operator(std::vector<std::string> args) {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto out = RunProgram({args, {"VQ_OPERATOR_DIR=" + dir_->Join("op")}, ""}, "", 60s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : testing::Outcome{};
  }

  // An invitation minted and registered by the operator tool.
  proto::Invitation Invite(const std::string& valid = "1h") {
    auto out = Operator({"invite", "--relay", relay_->URL(), "--pin", relay_->Pin(),
                         "--operator-token-file", relay_->OperatorTokenPath(), "--key",
                         dir_->Join("op_key.pub"), "--alias", "Dev test", "--valid", valid});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out.rfind("vq1:", 0), 0u) << out.out;
    auto text = testing::ReadFile(dir_->Join("op/invite.json"));
    EXPECT_TRUE(text);
    proto::Invitation inv;
    EXPECT_TRUE(proto::DecodeStrictJSON(*text, 65536, inv));
    return inv;
  }

  std::unique_ptr<StandInHost> ReadyHost(const proto::Invitation& inv) {
    auto h = std::make_unique<StandInHost>(inv);
    h->InitContext();
    EXPECT_EQ(h->Claim().first, 200);
    EXPECT_EQ(h->Start(1).first, 200);
    EXPECT_EQ(h->OpenEvents(), 200);
    EXPECT_TRUE(h->WaitEvent("ready", 1, 5s));
    return h;
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<DevRelay> relay_;
};

TEST_F(DevRelayTest, OperatorReachesHostThroughRelayWithPinnedHostKey) {
  auto inv = Invite();
  auto host = ReadyHost(inv);

  auto kh = Operator({"known-hosts"});
  ASSERT_EQ(kh.exit_code, 0) << kh.err;
  EXPECT_EQ(kh.out.rfind("vq-" + inv.PeerID + " ssh-ed25519 ", 0), 0u) << kh.out;

  auto ssh = Operator({"ssh", "-F", "none", "--", "echo", "hi"});
  EXPECT_EQ(ssh.exit_code, 7) << ssh.err;
  EXPECT_EQ(ssh.out, "ran: echo hi\n");
  EXPECT_EQ(host->Connected(), 1);
}

// A host that stops reading leaves the bridge waiting to write to it, with the
// operator's side stalled behind; stopping the relay must still end the bridge.
TEST_F(DevRelayTest, StopEndsABridgeWhosePeerStoppedReading) {
  auto inv = Invite();
  auto host = ReadyHost(inv);
  host->GoSilent();
  auto token = testing::ReadFile(relay_->OperatorTokenPath());
  ASSERT_TRUE(token);
  std::string op_token = *token;
  while (!op_token.empty() && op_token.back() == '\n') op_token.pop_back();
  auto client = opclient::RelayClient::New(relay_->URL(), relay_->Pin(), op_token);
  ASSERT_TRUE(client) << client.error().message();
  auto tunnel = (*client)->OpenTunnel(Context(), inv.PeerID);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  ASSERT_TRUE(host->WaitSilentTunnels(1, 10s));

  // Written without waiting until the socket takes no more: every buffer on the
  // way to the host is full.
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
      full = ::poll(&p, 1, 2000) == 0;  // still full after a while: the bridge stalled
    }
  }
  ASSERT_TRUE(full);

  Mutex mu;
  CondVar cv;
  bool stopped = false;
  std::thread stopper([&] {
    relay_->Stop();
    MutexLock lk(mu);
    stopped = true;
    cv.NotifyAll();
  });
  bool ended;
  {
    MutexLock lk(mu);
    ended = cv.WaitUntil(mu, std::chrono::steady_clock::now() + 30s,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return stopped; });
  }
  if (!ended) {  // lets the stuck bridge go, so that the test can end
    (*tunnel)->ForceClose();
    host->CloseSilentTunnels();
  }
  stopper.join();
  EXPECT_TRUE(ended) << "Stop did not end the bridge";
}

TEST_F(DevRelayTest, ClaimAndBearerRefusals) {
  auto inv = Invite();
  StandInHost host(inv);
  host.InitContext();
  proto::Invitation unknown = inv;
  unknown.PeerID = "unknownpeer1";
  StandInHost stranger(unknown);
  EXPECT_EQ(stranger.Claim(), std::make_pair(401, std::string("unknown_peer")));
  EXPECT_EQ(host.Claim(std::string(40, 'x')),
            std::make_pair(401, std::string("invalid_claim_token")));
  EXPECT_EQ(host.Start(1), std::make_pair(401, std::string("unauthorized")));  // not claimed yet
  EXPECT_EQ(host.Claim().first, 200);
  EXPECT_EQ(host.Claim().first, 200);  // a retried claim of the same host
  StandInHost second(inv);
  EXPECT_EQ(second.Claim(), std::make_pair(409, std::string("invite_already_claimed")));
  EXPECT_EQ(second.Start(1), std::make_pair(401, std::string("unauthorized")));
  EXPECT_EQ(host.Start(1).first, 200);
  EXPECT_EQ(host.Start(1), std::make_pair(409, std::string("stale_session_seq")));
  EXPECT_EQ(host.OpenEvents(second.HostToken()), 401);
  EXPECT_EQ(host.End().first, 200);
  EXPECT_EQ(host.OpenEvents(), 410);  // session_not_active
}

TEST_F(DevRelayTest, ExpiredInvitationIsRefused) {
  auto inv = Invite("1s");
  auto expires = rfc3339::Parse(inv.ExpiresAt);
  ASSERT_TRUE(expires);
  std::this_thread::sleep_until(*expires + 100ms);
  StandInHost host(inv);
  EXPECT_EQ(host.Claim(), std::make_pair(410, std::string("invite_expired")));
}

TEST_F(DevRelayTest, EventsPingSupersedeAndOperatorEnd) {
  auto inv = Invite();
  auto host = ReadyHost(inv);
  EXPECT_TRUE(host->WaitEvent("ping", 2, 5s));

  // A second stream of the same session takes over; the first is told so.
  EXPECT_EQ(host->OpenEvents(), 200);
  std::string data;
  EXPECT_TRUE(host->WaitEvent("end", 1, 5s, &data));
  EXPECT_EQ(json::parse(data)["reason"], "sse_superseded");
  EXPECT_TRUE(host->WaitEvent("ready", 2, 5s));

  auto end = Operator({"end"});
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_TRUE(host->WaitEvent("end", 2, 5s, &data));
  EXPECT_EQ(json::parse(data)["reason"], "stopped_by_operator");
  EXPECT_TRUE(host->WaitStreamsEnded(2, 5s));

  auto ssh = Operator({"ssh", "-F", "none", "--", "true"});
  EXPECT_EQ(ssh.exit_code, 1);
  EXPECT_NE(ssh.err.find("no session is running"), std::string::npos) << ssh.err;
}

TEST_F(DevRelayTest, RestartedRelayTakesItsHostsBack) {
  auto inv = Invite();
  auto host = ReadyHost(inv);
  int port = relay_->Port();
  std::string pin = relay_->Pin();
  relay_.reset();
  EXPECT_TRUE(host->WaitStreamsEnded(1, 5s));
  StartRelay(port);
  EXPECT_EQ(relay_->Pin(), pin);
  EXPECT_EQ(host->OpenEvents(), 200);
  EXPECT_TRUE(host->WaitEvent("ready", 2, 5s));
  auto ssh = Operator({"ssh", "-F", "none", "--", "again"});
  EXPECT_EQ(ssh.exit_code, 7) << ssh.err;
}

TEST_F(DevRelayTest, OperatorErrorsAreClear) {
  auto none = Operator({"ssh"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("run \"vq-operator invite\" first"), std::string::npos) << none.err;
  auto bad = Operator({"invite", "--relay", relay_->URL(), "--key", dir_->Join("op_key"), "--alias",
                       "x", "--no-register"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("not an ed25519 public key"), std::string::npos) << bad.err;
  // A relay that cannot be reached says why, not that a request was cancelled.
  struct Unreachable {
    std::string url, pin, says, why;
  } unreachable[] = {
      {relay_->URL(), std::string(64, 'a'), "does not show the pinned certificate (pin mismatch",
       "TLS certificate fingerprint mismatch"},
      {"https://127.0.0.1:1", relay_->Pin(), "cannot reach the relay", "connection refused"},
  };
  for (const auto& u : unreachable) {
    auto out = Operator({"invite", "--relay", u.url, "--pin", u.pin, "--operator-token-file",
                         relay_->OperatorTokenPath(), "--key", dir_->Join("op_key.pub"), "--alias",
                         "x", "--dir", dir_->Join("unreachable")});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find(u.says), std::string::npos) << out.err;
    EXPECT_NE(out.err.find(u.why), std::string::npos) << out.err;
  }
  auto inv = Invite();
  auto st = std::filesystem::status(dir_->Join("op/operator.json")).permissions();
  EXPECT_EQ(st & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The host has not started the session yet.
  auto ssh = Operator({"known-hosts"});
  EXPECT_EQ(ssh.exit_code, 1);
  EXPECT_NE(ssh.err.find("no session is running"), std::string::npos) << ssh.err;
}

TEST_F(DevRelayTest, StartFailuresAreErrors) {
  struct Case {
    std::string host;
    int port;
    std::string message;
  } cases[] = {
      {"127.0.0.1", relay_->Port(),
       "cannot listen on 127.0.0.1:" + std::to_string(relay_->Port()) + ": Address already in use"},
      {"relay.test", 0, "listen address must be an IP address: relay.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Options o;
    o.state_dir = dir_->Join("second");
    o.host = c.host;
    o.port = c.port;
    o.verbose = false;
    auto r = DevRelay::Start(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vq::devrelay
