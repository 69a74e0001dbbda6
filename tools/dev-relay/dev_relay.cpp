#include "tools/dev-relay/dev_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/base/constant_time.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/rfc3339.h"
#include "internal/proto/invitation.h"
#include "internal/proto/records.h"
#include "internal/tlscfg/tls_conn.h"
#include "testing/relay/tls_server.h"
#include "tools/cliutil/cliutil.h"
#include "tools/dev-relay/cert.h"
#include "tools/dev-relay/registry.h"
#include "tools/dev-relay/request.h"
#include "tools/tlsbridge/tls_bridge.h"

namespace vq::devrelay {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

std::string Event(std::string_view name, const ojson& data) {
  return EventBlock(name, data.dump());
}

class Relay final : public DevRelay {
 public:
  explicit Relay(Options o) : opt_(std::move(o)) {}
  ~Relay() override { Stop(); }

  Status Init();
  int Port() const override { return port_; }
  std::string URL() const override {
    return "https://" +
           (opt_.host.find(':') != std::string::npos ? "[" + opt_.host + "]" : opt_.host) + ":" +
           std::to_string(port_);
  }
  std::string Pin() const override { return identity_.Pin(); }
  std::string OperatorTokenPath() const override { return opt_.state_dir + "/operator-token"; }
  std::string StatePath() const { return opt_.state_dir + "/state.json"; }
  void Stop() override;

 private:
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // One connection's requests; true when the connection was handed over (a host
  // tunnel waiting for its operator).
  bool ServeConn(const std::shared_ptr<tlscfg::TlsConn>& tls);
  Next Handle(const std::shared_ptr<tlscfg::TlsConn>& c, Request& req);

  Next Json(Conn& c, const Request& req, int status, const std::string& body) {
    return WriteJSONReply(c, status, body, req.keep_alive) && req.keep_alive ? Next::keep
                                                                             : Next::close;
  }
  Next Fail(Conn& c, const Request& req, int status, const std::string& code) {
    return Json(c, req, status, ojson{{"code", code}}.dump());
  }

  Next Claim(Conn& c, const Request& req);
  Next SessionStart(Conn& c, const Request& req);
  Next SessionEnd(Conn& c, const Request& req);
  Next Events(const std::shared_ptr<tlscfg::TlsConn>& c, const Request& req);
  Next HostTunnel(const std::shared_ptr<tlscfg::TlsConn>& c, Request& req);
  Next RegisterInvitation(Conn& c, const Request& req);
  Next OperatorSession(Conn& c, const Request& req);
  Next OperatorEnd(Conn& c, const Request& req);
  Next OperatorTunnel(const std::shared_ptr<tlscfg::TlsConn>& c, Request& req);

  bool OperatorAuthorized(const Request& req) const;
  // The peer whose host token the request carries; nullptr (and the reply sent)
  // when it is not. `peer_id` comes from the body or the query.
  Peer* HostPeerLocked(const Request& req, const std::string& peer_id) VQ_REQUIRES(mu_);
  bool SessionLiveLocked(Peer& p, const std::string& session_id) VQ_REQUIRES(mu_);
  // Ends the peer's session: the stream gets `reason` (none: closed without an end
  // event), operator tunnels are cut.
  void EndSessionLocked(Peer& p, const std::string& reason) VQ_REQUIRES(mu_);
  void PushLocked(Peer& p, std::string block) VQ_REQUIRES(mu_);
  void PersistLocked() VQ_REQUIRES(mu_);
  Status Load();

  Options opt_;
  Identity identity_;
  std::string operator_digest_;
  int port_ = 0;

  mutable Mutex mu_;
  CondVar cv_;
  bool stopping_ VQ_GUARDED_BY(mu_) = false;
  bool stopped_ VQ_GUARDED_BY(mu_) = false;
  int open_streams_ VQ_GUARDED_BY(mu_) = 0;
  std::uint64_t next_stream_ VQ_GUARDED_BY(mu_) = 1;
  Peers peers_ VQ_GUARDED_BY(mu_);

  // Last: its connection threads use everything above.
  std::unique_ptr<testrelay::TlsServer> server_;
};

void Relay::Log(const char* fmt, ...) {
  if (!opt_.verbose) return;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[16];
  std::strftime(ts, sizeof ts, "%H:%M:%S", &tm);
  std::fprintf(stderr, "%s dev-relay: %s\n", ts, msg);
}

Status Relay::Init() {
  if (opt_.state_dir.empty()) return Error("a state folder is required");
  opt_.state_dir = cliutil::AbsolutePath(opt_.state_dir);
  VQ_TRY(fs::MkdirAll(opt_.state_dir, 0700));
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
  if (!opt_.cert_name.empty()) {
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, opt_.cert_name.c_str(), &a4) == 1 ||
        inet_pton(AF_INET6, opt_.cert_name.c_str(), &a6) == 1) {
      ips.push_back(opt_.cert_name);
    } else {
      dns.push_back(opt_.cert_name);
    }
  }
  VQ_ASSIGN_OR_RETURN(identity_, LoadOrMakeIdentity(opt_.state_dir, dns, ips));

  std::string token;
  if (auto t = cliutil::ReadSecretFile(OperatorTokenPath()); t && !t->empty()) {
    token = *t;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  } else if (t || t.error().kind() == ErrorKind::not_found) {
    VQ_ASSIGN_OR_RETURN(token, proto::RandomToken(32));
    VQ_TRY(cliutil::WriteSecretFile(OperatorTokenPath(), token + "\n"));
  } else {
    return t.error();
  }
  operator_digest_ = cliutil::TokenDigest(token);
  VQ_TRY(Load());

  testrelay::TlsServerOptions so{
      .cert = testcerts::Cert{identity_.cert_pem, identity_.key_pem, identity_.der},
      .chain_pem = "",
      .tls12_only = false,
      .host = opt_.host,
      .port = opt_.port,
  };
  VQ_ASSIGN_OR_RETURN(server_, testrelay::TlsServer::Listen(
                                   std::move(so), [this](std::shared_ptr<tlscfg::TlsConn> c,
                                                         std::uint64_t) { return ServeConn(c); }));
  port_ = server_->Port();
  Log("listening on %s (certificate pin %s)", URL().c_str(), Pin().c_str());
  return Ok();
}

void Relay::Stop() {
  std::vector<std::weak_ptr<Conn>> handed_over;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    cv_.NotifyAll();
    if (server_ == nullptr) return;  // never started
    // Event streams get their "server_shutdown" out first (bounded).
    cv_.WaitUntil(mu_, Steady::now() + 1s,
                  [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return open_streams_ == 0; });
    // The server closes the connections its threads serve; host tunnels handed
    // over to a bridge or to a waiting operator are closed here.
    for (auto& [id, p] : peers_) {
      for (auto& w : p.bridged) handed_over.push_back(w);
      for (auto& [tid, pt] : p.pending) {
        if (pt->host) handed_over.push_back(pt->host);
      }
    }
  }
  for (auto& w : handed_over) {
    if (auto c = w.lock()) c->ForceClose();
  }
  server_.reset();
  Log("stopped");
}

bool Relay::ServeConn(const std::shared_ptr<tlscfg::TlsConn>& tls) {
  {
    MutexLock lk(mu_);
    if (stopping_) return false;
  }
  const std::shared_ptr<tlscfg::TlsConn>& conn = tls;
  // An idle keep-alive connection is dropped after a while.
  const testrelay::RequestLimits limits{.body = 64 * 1024, .head = 16 * 1024, .idle = 120s};
  return testrelay::ServeRequests(
      *conn, limits,
      [&](testrelay::Request& msg) {
        Request req = Request::From(std::move(msg));
        return Handle(conn, req);
      },
      [&] {
        [[maybe_unused]] auto w = WriteJSONReply(*conn, 400, R"({"code":"bad_request"})", false);
      });
}

Next Relay::Handle(const std::shared_ptr<tlscfg::TlsConn>& c, Request& req) {
  const std::string& p = req.path;
  auto need = [&](const char* method) { return req.method == method; };
  if (p == "/v1/host/claim") {
    return need("POST") ? Claim(*c, req) : Fail(*c, req, 405, "method_not_allowed");
  }
  if (p == "/v1/host/sessions/start") {
    return need("POST") ? SessionStart(*c, req) : Fail(*c, req, 405, "method_not_allowed");
  }
  if (p == "/v1/host/sessions/end") {
    return need("POST") ? SessionEnd(*c, req) : Fail(*c, req, 405, "method_not_allowed");
  }
  if (p == "/v1/host/events") {
    return need("GET") ? Events(c, req) : Fail(*c, req, 405, "method_not_allowed");
  }
  if (p == "/v1/tunnel/host") {
    if (!need("GET") || !req.IsUpgrade()) return Fail(*c, req, 400, "upgrade_required");
    return HostTunnel(c, req);
  }
  if (p.rfind("/v1/operator/", 0) == 0 || p == "/v1/tunnel/operator") {
    if (!OperatorAuthorized(req)) {
      Log("operator request to %s refused: wrong or missing operator token", p.c_str());
      return Fail(*c, req, 401, "unauthorized");
    }
    if (p == "/v1/operator/invitations") {
      return need("POST") ? RegisterInvitation(*c, req) : Fail(*c, req, 405, "method_not_allowed");
    }
    if (p == "/v1/operator/session") {
      return need("GET") ? OperatorSession(*c, req) : Fail(*c, req, 405, "method_not_allowed");
    }
    if (p == "/v1/operator/end") {
      return need("POST") ? OperatorEnd(*c, req) : Fail(*c, req, 405, "method_not_allowed");
    }
    if (p == "/v1/tunnel/operator") {
      if (!need("GET") || !req.IsUpgrade()) return Fail(*c, req, 400, "upgrade_required");
      return OperatorTunnel(c, req);
    }
  }
  return Fail(*c, req, 404, "not_found");
}

bool Relay::OperatorAuthorized(const Request& req) const {
  std::string token = req.Bearer();
  return !token.empty() && ConstantTimeEqual(cliutil::TokenDigest(token), operator_digest_);
}

Peer* Relay::HostPeerLocked(const Request& req, const std::string& peer_id) {
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return nullptr;
  Peer& p = it->second;
  std::string token = req.Bearer();
  if (!p.claimed || token.empty() ||
      !ConstantTimeEqual(cliutil::TokenDigest(token), p.host_digest)) {
    return nullptr;
  }
  return &p;
}

bool Relay::SessionLiveLocked(Peer& p, const std::string& session_id) {
  if (p.active && Wall::now() >= p.session_expires) {
    Log("session %s of %s expired", p.session_id.c_str(), p.id.c_str());
    EndSessionLocked(p, "expired");
    PersistLocked();
  }
  return p.active && p.session_id == session_id;
}

void Relay::PushLocked(Peer& p, std::string block) {
  if (p.stream) {
    p.stream->out.push_back(std::move(block));
    cv_.NotifyAll();
  }
}

void Relay::EndSessionLocked(Peer& p, const std::string& reason) {
  p.active = false;
  ++p.session_gen;
  if (p.stream) {
    if (!reason.empty()) p.stream->out.push_back(Event("end", ojson{{"reason", reason}}));
    p.stream->closing = true;
    p.stream.reset();
  }
  for (auto& w : p.bridged) {
    if (auto c = w.lock()) c->ForceClose();
  }
  p.bridged.clear();
  cv_.NotifyAll();
}

Next Relay::Claim(Conn& c, const Request& req) {
  auto body = proto::DecodeHostClaimRequest(req.body);
  if (!body || body->PeerID.empty() || body->ClaimToken.empty() || body->HostToken.size() < 32 ||
      body->HostToken.size() > 512) {
    return Fail(c, req, 400, "bad_request");
  }
  MutexLock lk(mu_);
  auto it = peers_.find(body->PeerID);
  if (it == peers_.end()) {
    Log("claim for unknown peer %s refused", body->PeerID.c_str());
    return Fail(c, req, 401, "unknown_peer");
  }
  Peer& p = it->second;
  if (!ConstantTimeEqual(cliutil::TokenDigest(body->ClaimToken), p.claim_digest)) {
    Log("claim for %s refused: wrong claim token", p.id.c_str());
    return Fail(c, req, 401, "invalid_claim_token");
  }
  std::string host_digest = cliutil::TokenDigest(body->HostToken);
  if (p.claimed) {
    if (ConstantTimeEqual(host_digest, p.host_digest)) return Json(c, req, 200, "{}");
    Log("claim for %s refused: already claimed by another host", p.id.c_str());
    return Fail(c, req, 409, "invite_already_claimed");
  }
  if (Wall::now() >= p.invite_expires) {
    Log("claim for %s refused: the invitation has expired", p.id.c_str());
    return Fail(c, req, 410, "invite_expired");
  }
  p.claimed = true;
  p.host_digest = host_digest;
  PersistLocked();
  Log("peer %s claimed", p.id.c_str());
  return Json(c, req, 200, "{}");
}

Next Relay::SessionStart(Conn& c, const Request& req) {
  auto body = proto::DecodeHostSessionStartRequest(req.body);
  if (!body) return Fail(c, req, 400, "bad_request");
  MutexLock lk(mu_);
  Peer* p = HostPeerLocked(req, body->PeerID);
  if (p == nullptr) {
    Log("session start for %s refused: unknown peer or wrong host token", body->PeerID.c_str());
    return Fail(c, req, 401, "unauthorized");
  }
  if (!proto::ValidateID(body->SessionID) || body->TicketCipher.empty() ||
      body->TicketCipher.size() > 8192) {
    return Fail(c, req, 400, "bad_request");
  }
  if (Wall::now() >= p->invite_expires) return Fail(c, req, 410, "invite_expired");
  if (body->SessionSeq <= p->last_seq) {
    Log("session start for %s refused: sequence %lld is not above %lld", p->id.c_str(),
        static_cast<long long>(body->SessionSeq), static_cast<long long>(p->last_seq));
    return Fail(c, req, 409, "stale_session_seq");
  }
  std::int64_t secs = body->DurationSeconds.value_or(0);
  if (secs <= 0) secs = 7200;
  secs = std::min<std::int64_t>(secs, opt_.max_session.count());
  if (p->active) EndSessionLocked(*p, "replaced");
  p->last_seq = body->SessionSeq;
  p->active = true;
  ++p->session_gen;
  p->session_id = body->SessionID;
  p->session_seq = body->SessionSeq;
  p->ticket = body->TicketCipher;
  p->session_expires =
      std::chrono::time_point_cast<std::chrono::seconds>(Wall::now()) + std::chrono::seconds(secs);
  PersistLocked();
  Log("session %s (#%lld) of %s started for %llds", p->session_id.c_str(),
      static_cast<long long>(p->session_seq), p->id.c_str(), static_cast<long long>(secs));
  proto::HostSessionStartResponse r;
  r.SessionID = p->session_id;
  r.SessionSeq = p->session_seq;
  r.ExpiresAt = rfc3339::FormatUTC(p->session_expires);
  r.RemainingSeconds = secs;
  return Json(c, req, 200, proto::EncodeJSON(r));
}

Next Relay::SessionEnd(Conn& c, const Request& req) {
  auto body = proto::DecodeHostSessionEndRequest(req.body);
  if (!body) return Fail(c, req, 400, "bad_request");
  MutexLock lk(mu_);
  Peer* p = HostPeerLocked(req, body->PeerID);
  if (p == nullptr) return Fail(c, req, 401, "unauthorized");
  if (!p->active || p->session_id != body->SessionID) {
    return Fail(c, req, 410, "session_not_active");
  }
  Log("session %s of %s ended by the host", p->session_id.c_str(), p->id.c_str());
  EndSessionLocked(*p, "");
  PersistLocked();
  return Json(c, req, 200, "{}");
}

Next Relay::Events(const std::shared_ptr<tlscfg::TlsConn>& c, const Request& req) {
  auto peer_id = req.Query("peer_id");
  auto session_id = req.Query("session_id");
  auto s = std::make_shared<Stream>();
  Peer* p;
  {
    MutexLock lk(mu_);
    p = HostPeerLocked(req, peer_id);
    if (p == nullptr) {
      Log("event stream for %s refused: unknown peer or wrong host token", peer_id.c_str());
      return Fail(*c, req, 401, "unauthorized");
    }
    if (!SessionLiveLocked(*p, session_id)) return Fail(*c, req, 410, "session_not_active");
    if (stopping_) return Next::close;
    if (p->stream) {
      p->stream->out.push_back(Event("end", ojson{{"reason", "sse_superseded"}}));
      p->stream->closing = true;
    }
    s->id = next_stream_++;
    s->session_id = session_id;
    s->out.push_back(Event("ready", ojson{{"session_id", session_id}}));
    p->stream = s;
    ++open_streams_;
    cv_.NotifyAll();
    Log("host %s connected its event stream", peer_id.c_str());
  }
  struct Closing {
    Relay* r;
    ~Closing() {
      MutexLock lk(r->mu_);
      --r->open_streams_;
      r->cv_.NotifyAll();
    }
  } closing{this};
  if (!c->Write(testrelay::EventStreamHead())) {
    return Next::close;
  }
  auto next_ping = Steady::now() + opt_.ping_interval;
  for (;;) {
    std::string out;
    bool last = false;
    {
      MutexLock lk(mu_);
      auto wall_left =
          p->active && p->stream == s
              ? std::chrono::duration_cast<Steady::duration>(p->session_expires - Wall::now())
              : Steady::duration::max() / 4;
      auto until = std::min(next_ping, Steady::now() + std::max(wall_left, Steady::duration(0)));
      cv_.WaitUntil(mu_, until, [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
        return stopping_ || !s->out.empty() || s->closing;
      });
      if (p->stream == s) SessionLiveLocked(*p, session_id);  // ends an expired session
      if (stopping_ && !s->closing) {
        s->out.push_back(Event("end", ojson{{"reason", "server_shutdown"}}));
        s->closing = true;
      }
      for (auto& b : s->out) out += testrelay::Chunk(b);
      s->out.clear();
      last = s->closing;
      if (out.empty() && !last && Steady::now() >= next_ping) {
        out = testrelay::Chunk(Event("ping", ojson::object()));
      }
      if (last && p->stream == s) p->stream.reset();
    }
    if (Steady::now() >= next_ping) next_ping = Steady::now() + opt_.ping_interval;
    if (last) out += testrelay::kLastChunk;
    if (!out.empty() && !c->Write(out)) break;
    if (last) break;
  }
  {
    MutexLock lk(mu_);
    if (p->stream == s) p->stream.reset();
  }
  Log("event stream of %s closed", peer_id.c_str());
  return Next::close;
}

Next Relay::HostTunnel(const std::shared_ptr<tlscfg::TlsConn>& c, Request& req) {
  std::string peer_id = req.Query("peer_id"), session_id = req.Query("session_id"),
              tunnel_id = req.Query("tunnel_id");
  MutexLock lk(mu_);
  Peer* p = HostPeerLocked(req, peer_id);
  if (p == nullptr) return Fail(*c, req, 401, "unauthorized");
  if (!SessionLiveLocked(*p, session_id)) return Fail(*c, req, 410, "session_not_active");
  auto it = p->pending.find(tunnel_id);
  if (it == p->pending.end() || it->second->host) {
    Log("host tunnel %s of %s refused: no operator waits for it", tunnel_id.c_str(),
        peer_id.c_str());
    return Fail(*c, req, 404, "unknown_tunnel");
  }
  // Written under the lock so the operator side cannot start bridging before the
  // host has its 101.
  if (!c->Write(UpgradeHead())) {
    return Next::close;
  }
  it->second->host = c;
  it->second->host_buffered = std::move(req.leftover);
  cv_.NotifyAll();
  return Next::handed_over;
}

Next Relay::RegisterInvitation(Conn& c, const Request& req) {
  json in = json::parse(req.body, nullptr, false);
  if (!in.is_object() || !in.contains("peer_id") || !in["peer_id"].is_string() ||
      !in.contains("claim_token") || !in["claim_token"].is_string() || !in.contains("expires_at") ||
      !in["expires_at"].is_string()) {
    return Fail(c, req, 400, "bad_request");
  }
  std::string peer_id = in["peer_id"], claim = in["claim_token"];
  auto expires = rfc3339::Parse(in["expires_at"].get<std::string>());
  if (!proto::ValidateID(peer_id) || claim.size() < 32 || claim.size() > 128 || !expires) {
    return Fail(c, req, 400, "bad_request");
  }
  MutexLock lk(mu_);
  if (peers_.count(peer_id)) return Fail(c, req, 409, "peer_exists");
  Peer p;
  p.id = peer_id;
  p.claim_digest = cliutil::TokenDigest(claim);
  p.invite_expires = *expires;
  peers_.emplace(peer_id, std::move(p));
  PersistLocked();
  Log("invitation %s registered, valid until %s", peer_id.c_str(),
      rfc3339::FormatUTC(*expires).c_str());
  return Json(c, req, 200, "{}");
}

Next Relay::OperatorSession(Conn& c, const Request& req) {
  std::string peer_id = req.Query("peer_id");
  MutexLock lk(mu_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return Fail(c, req, 404, "unknown_peer");
  Peer& p = it->second;
  if (!SessionLiveLocked(p, p.session_id)) return Fail(c, req, 410, "session_not_active");
  ojson out;
  out["peer_id"] = p.id;
  out["session_id"] = p.session_id;
  out["session_seq"] = p.session_seq;
  out["ticket_cipher"] = p.ticket;
  out["expires_at"] = rfc3339::FormatUTC(p.session_expires);
  out["remaining_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(p.session_expires - Wall::now()).count();
  out["host_online"] = p.stream != nullptr;
  return Json(c, req, 200, out.dump());
}

Next Relay::OperatorEnd(Conn& c, const Request& req) {
  json in = json::parse(req.body, nullptr, false);
  std::string peer_id;
  if (in.is_object() && in.contains("peer_id") && in["peer_id"].is_string())
    peer_id = in["peer_id"];
  MutexLock lk(mu_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return Fail(c, req, 404, "unknown_peer");
  Peer& p = it->second;
  if (!SessionLiveLocked(p, p.session_id)) return Fail(c, req, 410, "session_not_active");
  Log("session %s of %s ended by the operator", p.session_id.c_str(), p.id.c_str());
  EndSessionLocked(p, "stopped_by_operator");
  PersistLocked();
  return Json(c, req, 200, "{}");
}

Next Relay::OperatorTunnel(const std::shared_ptr<tlscfg::TlsConn>& c, Request& req) {
  std::string peer_id = req.Query("peer_id");
  auto pt = std::make_shared<PendingTunnel>();
  std::string tunnel_id;
  std::shared_ptr<tlscfg::TlsConn> host;
  std::string host_buffered;
  {
    MutexLock lk(mu_);
    auto it = peers_.find(peer_id);
    if (it == peers_.end()) return Fail(*c, req, 404, "unknown_peer");
    Peer& p = it->second;
    if (!SessionLiveLocked(p, p.session_id)) return Fail(*c, req, 410, "session_not_active");
    std::uint64_t gen = p.session_gen;
    auto deadline = Steady::now() + opt_.dial_timeout;
    // A host that is reconnecting its stream gets the time of one dial to come back.
    if (!cv_.WaitUntil(mu_, deadline,
                       [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
                         return stopping_ || p.session_gen != gen || p.stream != nullptr;
                       }) ||
        stopping_ || p.session_gen != gen) {
      if (p.session_gen != gen) return Fail(*c, req, 410, "session_not_active");
      Log("operator tunnel to %s refused: the host is not connected", peer_id.c_str());
      return Fail(*c, req, 503, "host_offline");
    }
    auto id = proto::RandomID(16);
    if (!id) return Fail(*c, req, 503, "host_offline");
    tunnel_id = *id;
    p.pending[tunnel_id] = pt;
    PushLocked(p, Event("dial", ojson{{"tunnel_id", tunnel_id}, {"session_id", p.session_id}}));
    Log("operator tunnel %s to %s: dial sent", tunnel_id.c_str(), peer_id.c_str());
    bool arrived = cv_.WaitUntil(mu_, deadline, [&]() VQ_NO_THREAD_SAFETY_ANALYSIS {
      return stopping_ || p.session_gen != gen || pt->host != nullptr;
    });
    p.pending.erase(tunnel_id);
    host = pt->host;
    host_buffered = std::move(pt->host_buffered);
    if (!arrived || stopping_ || p.session_gen != gen) {
      if (host) host->ForceClose();
      if (p.session_gen != gen) return Fail(*c, req, 410, "session_not_active");
      Log("operator tunnel %s to %s: the host did not dial back", tunnel_id.c_str(),
          peer_id.c_str());
      return Fail(*c, req, 504, "host_dial_timeout");
    }
    p.bridged.push_back(c);
    p.bridged.push_back(host);
  }
  if (!c->Write(UpgradeHead())) {
    host->ForceClose();
    return Next::close;
  }
  Log("operator tunnel %s to %s: bridged", tunnel_id.c_str(), peer_id.c_str());
  auto st = tlsbridge::Bridge(tlsbridge::TlsEnd{c, std::move(req.leftover)},
                              tlsbridge::TlsEnd{host, std::move(host_buffered)});
  if (st) {
    Log("operator tunnel %s to %s: closed", tunnel_id.c_str(), peer_id.c_str());
  } else {
    Log("operator tunnel %s to %s: cut (%s)", tunnel_id.c_str(), peer_id.c_str(),
        st.error().message().c_str());
  }
  return Next::close;
}

void Relay::PersistLocked() {
  if (auto st = SaveRegistry(StatePath(), peers_); !st) {
    Log("saving state.json failed: %s", st.error().message().c_str());
  }
}

Status Relay::Load() {
  VQ_ASSIGN_OR_RETURN(Peers peers, LoadRegistry(StatePath()));
  MutexLock lk(mu_);
  peers_ = std::move(peers);
  Log("took back %zu peer(s) from state.json", peers_.size());
  return Ok();
}

}  // namespace

Result<std::unique_ptr<DevRelay>> DevRelay::Start(const Options& options) {
  auto r = std::make_unique<Relay>(options);
  VQ_TRY(r->Init());
  return std::unique_ptr<DevRelay>(std::move(r));
}

}  // namespace vq::devrelay
