// The operator's side: invitations, the session and peer views, end and revoke, and
// the operator's end of a tunnel. An operator sees only the peers it registered; a
// peer of another answers exactly as an unknown one.
#include <nlohmann/json.hpp>

#include "internal/base/rfc3339.h"
#include "internal/proto/invitation.h"
#include "internal/relay/bodies.h"
#include "internal/relay/files.h"
#include "internal/relay/log.h"
#include "internal/relay/relay_impl.h"

namespace vq::relay {
namespace {

using ojson = nlohmann::ordered_json;

std::string peerState(const store::Peer& p, bool active, Wall::time_point now) {
  if (p.revoked) return "revoked";
  if (active) return "active";
  if (now >= p.invite_expires_at) return "expired";
  if (!p.session_id.empty()) return "ended";
  if (!p.host_digest.empty()) return "claimed";
  return "invited";
}

std::int64_t secondsLeft(Wall::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t - Wall::now()).count();
  return s > 0 ? s : 0;
}

}  // namespace

Awaitable<Result<std::optional<store::Operator>>> RelayImpl::operatorOf(const HttpRequest& req) {
  std::string token = req.Bearer();
  if (token.empty() || token.size() > 512) co_return std::optional<store::Operator>();
  auto* st = store_.get();
  std::string digest = TokenDigest(token);
  auto q1 = [st, digest] { return st->OperatorByTokenDigest(digest); };
  co_return co_await db(q1);
}

Awaitable<Result<std::optional<store::Peer>>> RelayImpl::visiblePeer(const store::Operator& op,
                                                                     const std::string& peer_id) {
  if (!proto::ValidateID(peer_id)) co_return std::optional<store::Peer>();
  auto* st = store_.get();
  auto q2 = [st, peer_id] { return st->GetPeer(peer_id); };
  auto p = co_await db(q2);
  if (!p) co_return p.error();
  if (!*p || (!op.admin && (*p)->operator_id != op.id)) co_return std::optional<store::Peer>();
  co_return *p;
}

Awaitable<Next> RelayImpl::operatorRequest(Conn& c, HttpRequest& req) {
  auto op = co_await operatorOf(req);
  if (!op) co_return co_await fail(c, req, 503, "unavailable");
  if (!*op) {
    Log("operator_refused", {{"from", c.address}, {"path", req.path}, {"code", "unauthorized"}});
    co_return co_await refuseAuth(c, req, "unauthorized");
  }
  const std::string& p = req.path;
  auto method = [&](const char* m) { return req.method == m; };
  if (p == "/v1/operator/invitations") {
    if (!method("POST")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await invitations(c, req, **op);
  }
  if (p == "/v1/operator/session") {
    if (!method("GET")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await opSession(c, req, **op);
  }
  if (p == "/v1/operator/peers") {
    if (!method("GET")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await opPeers(c, req, **op);
  }
  if (p == "/v1/operator/end") {
    if (!method("POST")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await opEnd(c, req, **op);
  }
  if (p == "/v1/operator/revoke") {
    if (!method("POST")) co_return co_await fail(c, req, 405, "method_not_allowed");
    co_return co_await opRevoke(c, req, **op);
  }
  if (p == "/v1/tunnel/operator") {
    if (!method("GET") || !req.upgrade) co_return co_await fail(c, req, 400, "upgrade_required");
    co_return co_await opTunnel(c, req, **op);
  }
  co_return co_await fail(c, req, 404, "not_found");
}

Awaitable<Next> RelayImpl::invitations(Conn& c, HttpRequest& req, const store::Operator& op) {
  auto body = DecodeInvitationBody(req.body);
  if (!body) co_return co_await fail(c, req, 400, "bad_request");
  store::Peer peer;
  peer.peer_id = body->peer_id;
  peer.operator_id = op.id;
  peer.claim_digest = TokenDigest(body->claim_token);
  peer.invite_expires_at = std::chrono::time_point_cast<std::chrono::seconds>(body->expires_at);
  auto* st = store_.get();
  auto q3 = [st, peer] { return st->AddPeer(peer); };
  Status added = co_await db(q3);
  if (!added) {
    if (errors::Is(added.error(), store::ErrExists)) {
      co_return co_await fail(c, req, 409, "peer_exists");
    }
    co_return co_await fail(c, req, 503, "unavailable");
  }
  co_await audit("registered", peer.peer_id, op.name, c.address,
                 "expires=" + rfc3339::FormatUTC(peer.invite_expires_at));
  co_return co_await reply(c, req, 200, "{}");
}

Awaitable<Next> RelayImpl::opSession(Conn& c, HttpRequest& req, const store::Operator& op) {
  auto p = co_await visiblePeer(op, req.Query("peer_id"));
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) co_return co_await fail(c, req, 404, "unknown_peer");
  const store::Peer& peer = **p;
  if (peer.revoked || !co_await sessionLive(peer, "")) {
    co_return co_await fail(c, req, 410, "session_not_active");
  }
  std::map<std::string, Wall::time_point> alive;
  if (inFleet() && !peer.stream_node.empty()) alive = co_await aliveNodes();
  bool online = hostOnline(peer, alive, Wall::now());
  ojson out;
  out["peer_id"] = peer.peer_id;
  out["session_id"] = peer.session_id;
  out["session_seq"] = peer.session_seq;
  out["ticket_cipher"] = peer.ticket_cipher;
  out["expires_at"] = rfc3339::FormatUTC(peer.session_expires_at);
  out["remaining_seconds"] = secondsLeft(peer.session_expires_at);
  out["host_online"] = online;
  co_return co_await reply(c, req, 200, out.dump());
}

Awaitable<Next> RelayImpl::opPeers(Conn& c, HttpRequest& req, const store::Operator& op) {
  auto* st = store_.get();
  std::optional<std::int64_t> only;
  if (!op.admin) only = op.id;
  auto q4 = [st, only] { return st->ListPeers(only); };
  auto peers = co_await db(q4);
  auto q5 = [st] { return st->ListOperators(); };
  auto ops = co_await db(q5);
  if (!peers || !ops) co_return co_await fail(c, req, 503, "unavailable");
  std::map<std::int64_t, std::string> names;
  for (const auto& o : *ops) names[o.id] = o.name;
  auto alive = co_await aliveNodes();
  ojson list = ojson::array();
  auto now = Wall::now();
  for (const auto& p : *peers) {
    bool active = p.session_active && now < p.session_expires_at;
    std::string state = peerState(p, active, now);
    bool online = active && hostOnline(p, alive, now);
    ojson e;
    e["peer_id"] = p.peer_id;
    e["operator"] = names.count(p.operator_id) ? names[p.operator_id] : "";
    e["state"] = state;
    e["invite_expires_at"] = rfc3339::FormatUTC(p.invite_expires_at);
    e["session_id"] = p.session_id;
    e["session_seq"] = p.session_seq;
    e["expires_at"] = p.session_id.empty() ? "" : rfc3339::FormatUTC(p.session_expires_at);
    e["remaining_seconds"] = active ? secondsLeft(p.session_expires_at) : 0;
    e["host_online"] = online;
    e["claimed_from"] = p.claimed_from;
    list.push_back(std::move(e));
  }
  ojson out;
  out["peers"] = std::move(list);
  co_return co_await reply(c, req, 200, out.dump());
}

Awaitable<Next> RelayImpl::opEnd(Conn& c, HttpRequest& req, const store::Operator& op) {
  auto id = DecodePeerBody(req.body);
  if (!id) co_return co_await fail(c, req, 400, "bad_request");
  auto p = co_await visiblePeer(op, *id);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) co_return co_await fail(c, req, 404, "unknown_peer");
  const store::Peer& peer = **p;
  if (peer.revoked || !co_await sessionLive(peer, "")) {
    co_return co_await fail(c, req, 410, "session_not_active");
  }
  auto* st = store_.get();
  std::string peer_id = peer.peer_id, session_id = peer.session_id;
  auto q6 = [st, peer_id, session_id] {
    return st->EndSession(peer_id, session_id, "stopped_by_operator");
  };
  auto ended = co_await db(q6);
  if (!ended) co_return co_await fail(c, req, 503, "unavailable");
  if (!*ended) co_return co_await fail(c, req, 410, "session_not_active");
  endLive(peer_id, session_id, "stopped_by_operator");
  co_await audit("ended", peer_id, op.name, c.address, "session=" + session_id);
  co_return co_await reply(c, req, 200, "{}");
}

Awaitable<Next> RelayImpl::opRevoke(Conn& c, HttpRequest& req, const store::Operator& op) {
  auto id = DecodePeerBody(req.body);
  if (!id) co_return co_await fail(c, req, 400, "bad_request");
  auto p = co_await visiblePeer(op, *id);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) co_return co_await fail(c, req, 404, "unknown_peer");
  auto* st = store_.get();
  std::string peer_id = *id;
  auto q7 = [st, peer_id] { return st->RevokePeer(peer_id); };
  auto revoked = co_await db(q7);
  if (!revoked) co_return co_await fail(c, req, 503, "unavailable");
  if (*revoked) {
    // Closed without "end": the host's reconnection hears 410 "peer_revoked".
    endLive(peer_id, "", std::nullopt);
    co_await audit("revoked", peer_id, op.name, c.address, "");
  }
  co_return co_await reply(c, req, 200, "{}");
}

Awaitable<Next> RelayImpl::opTunnel(Conn& c, HttpRequest& req, const store::Operator& op) {
  std::string peer_id = req.Query("peer_id");
  auto p = co_await visiblePeer(op, peer_id);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) co_return co_await fail(c, req, 404, "unknown_peer");
  const store::Peer peer = **p;
  if (peer.revoked || !co_await sessionLive(peer, "")) {
    co_return co_await fail(c, req, 410, "session_not_active");
  }
  auto id = proto::RandomID(16);
  if (!id) co_return co_await fail(c, req, 503, "unavailable");
  LiveRef live(peers_, peer_id);
  auto pt = std::make_shared<PendingTunnel>(c.strand, *id, peer.session_id);
  bool full = false;
  {
    MutexLock lk(live->mu);
    if (live->tunnels + static_cast<int>(live->pending.size()) >= opt_.limits.tunnels_per_session) {
      full = true;
    } else {
      live->pending[*id] = pt;
      if (live->stream && live->stream->SessionID() == peer.session_id) {
        live->stream->Push(DialChunk(*id, peer.session_id));
        pt->dialled = true;
      }
    }
  }
  if (full) co_return co_await fail(c, req, 409, "too_many_tunnels");
  // Logged and kept without holding up the dial.
  asio::co_spawn(c.strand, audit("dialled", peer_id, op.name, c.address, "tunnel=" + *id),
                 asio::detached);
  auto deadline = Steady::now() + opt_.dial_timeout;
  pt->wake.expires_at(deadline);
  std::shared_ptr<TlsStream> host;
  std::string host_first;
  bool cancelled = false, dialled = false;
  for (;;) {
    {
      MutexLock lk(live->mu);
      if (pt->host || pt->cancelled || Steady::now() >= deadline) {
        live->pending.erase(*id);
        if (!pt->host) pt->abandoned = true;
        host = pt->host;
        host_first = std::move(pt->host_leftover);
        cancelled = pt->cancelled;
        dialled = pt->dialled;
        if (host) {
          live->tunnels++;
          live->tunnel_legs.push_back(host);
          live->tunnel_legs.push_back(c.tls);
        }
        break;
      }
    }
    co_await pt->wake.async_wait(kTuple);
  }
  if (!host) {
    if (cancelled) co_return co_await fail(c, req, 410, "session_not_active");
    if (!dialled) {
      Log("dial_failed", {{"peer", peer_id}, {"tunnel", *id}, {"code", "host_offline"}});
      co_return co_await fail(c, req, 503, "host_offline");
    }
    Log("dial_failed", {{"peer", peer_id}, {"tunnel", *id}, {"code", "host_dial_timeout"}});
    co_return co_await fail(c, req, 504, "host_dial_timeout");
  }
  metrics_.Dialled(Steady::now() - pt->asked);
  if (Status moved = host->MoveTo(c.strand); !moved) {
    Log("tunnel_failed", {{"peer", peer_id}, {"tunnel", *id}, {"error", moved.error().message()}});
  }
  if (co_await send(c, UpgradeHead())) {
    Log("tunnel_opened", {{"peer", peer_id}, {"tunnel", *id}});
    co_await splice(c.tls, std::move(c.carry), host, std::move(host_first));
    Log("tunnel_closed", {{"peer", peer_id}, {"tunnel", *id}});
  }
  host->Kill();
  {
    MutexLock lk(live->mu);
    live->tunnels--;
    std::erase_if(live->tunnel_legs, [&](const std::weak_ptr<TlsStream>& w) {
      auto t = w.lock();
      return !t || t == host || t == c.tls;
    });
  }
  co_return Next::close;
}

}  // namespace vq::relay
