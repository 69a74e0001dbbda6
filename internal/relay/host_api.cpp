// The host's side: claim, session start and end, the event stream, the host's end of
// a tunnel.
#include <nlohmann/json.hpp>

#include "internal/base/constant_time.h"
#include "internal/base/rfc3339.h"
#include "internal/proto/invitation.h"
#include "internal/proto/records.h"
#include "internal/relay/files.h"
#include "internal/relay/log.h"
#include "internal/relay/relay_impl.h"

namespace vq::relay {
namespace {

using ojson = nlohmann::ordered_json;

std::string dialChunk(const std::string& tunnel_id, const std::string& session_id) {
  return EventChunk("dial", ojson{{"tunnel_id", tunnel_id}, {"session_id", session_id}}.dump());
}

}  // namespace

std::string DialChunk(const std::string& tunnel_id, const std::string& session_id) {
  return dialChunk(tunnel_id, session_id);
}

Awaitable<Result<std::optional<store::Peer>>> RelayImpl::hostPeer(const HttpRequest& req,
                                                                  const std::string& peer_id) {
  std::string token = req.Bearer();
  if (token.empty() || !proto::ValidateID(peer_id)) co_return std::optional<store::Peer>();
  auto* st = store_.get();
  auto q1 = [st, peer_id] { return st->GetPeer(peer_id); };
  auto p = co_await db(q1);
  if (!p) co_return p.error();
  if (!*p || (*p)->host_digest.empty() ||
      !ConstantTimeEqual(TokenDigest(token), (*p)->host_digest)) {
    co_return std::optional<store::Peer>();
  }
  co_return *p;
}

Awaitable<bool> RelayImpl::sessionLive(const store::Peer& p, const std::string& session_id) {
  if (!p.session_active || p.session_id.empty()) co_return false;
  if (!session_id.empty() && p.session_id != session_id) co_return false;
  if (Wall::now() < p.session_expires_at) co_return true;
  co_await expireSession(p.peer_id, p.session_id);
  co_return false;
}

Awaitable<void> RelayImpl::expireSession(std::string peer_id, std::string session_id) {
  auto* st = store_.get();
  auto q2 = [st, peer_id, session_id] { return st->EndSession(peer_id, session_id, "expired"); };
  auto ended = co_await db(q2);
  if (ended && *ended) {
    endLive(peer_id, session_id, "expired");
    co_await audit("ended", peer_id, "relay", "", "expired");
  }
}

void RelayImpl::endLive(const std::string& peer_id, const std::string& session_id,
                        std::optional<std::string> reason) {
  auto live = peers_.Find(peer_id);
  if (!live) return;
  MutexLock lk(live->mu);
  if (live->stream && (session_id.empty() || live->stream->SessionID() == session_id)) {
    live->stream->Close(reason);
  }
  for (auto& w : live->tunnel_legs) {
    if (auto t = w.lock()) t->Kill();
  }
  live->tunnel_legs.clear();
  for (auto& [id, pt] : live->pending) {
    pt->cancelled = true;
    pt->Signal();
  }
}

Awaitable<Next> RelayImpl::claim(Conn& c, HttpRequest& req) {
  if (auto wait = unauth_rate_.Take(c.address); wait.count() > 0) {
    co_return co_await limited(c, req, wait);
  }
  auto body = proto::DecodeHostClaimRequest(req.body);
  if (!body || !proto::ValidateID(body->PeerID) || body->ClaimToken.empty() ||
      body->ClaimToken.size() > 512 || body->HostToken.size() < 32 ||
      body->HostToken.size() > 512) {
    co_return co_await fail(c, req, 400, "bad_request");
  }
  auto* st = store_.get();
  std::string peer_id = body->PeerID;
  std::string host_digest = TokenDigest(body->HostToken);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto q3 = [st, peer_id] { return st->GetPeer(peer_id); };
    auto p = co_await db(q3);
    if (!p) co_return co_await fail(c, req, 503, "unavailable");
    if (!*p) {
      Log("claim_refused", {{"peer", peer_id}, {"from", c.address}, {"code", "unknown_peer"}});
      co_return co_await fail(c, req, 401, "unknown_peer");
    }
    const store::Peer& peer = **p;
    if (!ConstantTimeEqual(TokenDigest(body->ClaimToken), peer.claim_digest)) {
      Log("claim_refused",
          {{"peer", peer_id}, {"from", c.address}, {"code", "invalid_claim_token"}});
      co_return co_await fail(c, req, 401, "invalid_claim_token");
    }
    if (peer.revoked) co_return co_await fail(c, req, 410, "peer_revoked");
    if (!peer.host_digest.empty()) {
      if (ConstantTimeEqual(host_digest, peer.host_digest))
        co_return co_await reply(c, req, 200, "{}");
      Log("claim_refused",
          {{"peer", peer_id}, {"from", c.address}, {"code", "invite_already_claimed"}});
      co_return co_await fail(c, req, 409, "invite_already_claimed");
    }
    if (Wall::now() >= peer.invite_expires_at) {
      co_return co_await fail(c, req, 410, "invite_expired");
    }
    std::string from = c.address;
    auto q4 = [st, peer_id, host_digest, from] {
      return st->ClaimPeer(peer_id, host_digest, from);
    };
    auto won = co_await db(q4);
    if (!won) co_return co_await fail(c, req, 503, "unavailable");
    if (*won) {
      co_await audit("claimed", peer_id, "host", c.address, "");
      co_return co_await reply(c, req, 200, "{}");
    }
    // Another claim or a revocation came first: answer as its row now says.
  }
  co_return co_await fail(c, req, 409, "invite_already_claimed");
}

Awaitable<Next> RelayImpl::sessionStart(Conn& c, HttpRequest& req) {
  auto body = proto::DecodeHostSessionStartRequest(req.body);
  if (!body) co_return co_await fail(c, req, 400, "bad_request");
  auto p = co_await hostPeer(req, body->PeerID);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) {
    Log("start_refused", {{"peer", body->PeerID}, {"from", c.address}, {"code", "unauthorized"}});
    co_return co_await refuseAuth(c, req, "unauthorized");
  }
  store::Peer peer = **p;
  if (peer.revoked) co_return co_await fail(c, req, 410, "peer_revoked");
  if (!proto::ValidateID(body->SessionID) || body->TicketCipher.empty() ||
      body->TicketCipher.size() > 8192) {
    co_return co_await fail(c, req, 400, "bad_request");
  }
  if (Wall::now() >= peer.invite_expires_at) co_return co_await fail(c, req, 410, "invite_expired");
  if (body->SessionSeq <= peer.last_seq) {
    Log("start_refused",
        {{"peer", peer.peer_id}, {"from", c.address}, {"code", "stale_session_seq"}});
    co_return co_await fail(c, req, 409, "stale_session_seq");
  }
  std::int64_t secs = body->DurationSeconds.value_or(0);
  if (secs <= 0) secs = 7200;
  secs = std::min<std::int64_t>(secs, opt_.max_session.count());
  auto expires =
      std::chrono::time_point_cast<std::chrono::seconds>(Wall::now()) + std::chrono::seconds(secs);
  auto* st = store_.get();
  std::string peer_id = peer.peer_id, session_id = body->SessionID, ticket = body->TicketCipher;
  std::int64_t seq = body->SessionSeq;
  auto q5 = [st, peer_id, session_id, seq, ticket, expires] {
    return st->StartSession(peer_id, session_id, seq, ticket, expires);
  };
  auto won = co_await db(q5);
  if (!won) co_return co_await fail(c, req, 503, "unavailable");
  if (!*won) {
    auto q6 = [st, peer_id] { return st->GetPeer(peer_id); };
    auto again = co_await db(q6);
    if (again && *again && (*again)->revoked) co_return co_await fail(c, req, 410, "peer_revoked");
    co_return co_await fail(c, req, 409, "stale_session_seq");
  }
  if (peer.session_active && peer.session_id != session_id) {
    endLive(peer_id, peer.session_id, "replaced");
  }
  co_await audit(
      "session_started", peer_id, "host", c.address,
      "session=" + session_id + " seq=" + std::to_string(seq) + " seconds=" + std::to_string(secs));
  proto::HostSessionStartResponse r;
  r.SessionID = session_id;
  r.SessionSeq = seq;
  r.ExpiresAt = rfc3339::FormatUTC(expires);
  r.RemainingSeconds = secs;
  co_return co_await reply(c, req, 200, proto::EncodeJSON(r));
}

Awaitable<Next> RelayImpl::sessionEnd(Conn& c, HttpRequest& req) {
  auto body = proto::DecodeHostSessionEndRequest(req.body);
  if (!body) co_return co_await fail(c, req, 400, "bad_request");
  auto p = co_await hostPeer(req, body->PeerID);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) co_return co_await refuseAuth(c, req, "unauthorized");
  auto* st = store_.get();
  std::string peer_id = body->PeerID, session_id = body->SessionID;
  // The host ended it itself: no "end" to tell it, on any node.
  auto q7 = [st, peer_id, session_id] { return st->EndSession(peer_id, session_id, ""); };
  auto ended = co_await db(q7);
  if (!ended) co_return co_await fail(c, req, 503, "unavailable");
  if (!*ended) co_return co_await fail(c, req, 410, "session_not_active");
  endLive(peer_id, session_id, std::nullopt);
  co_await audit("ended", peer_id, "host", c.address, "session=" + session_id);
  co_return co_await reply(c, req, 200, "{}");
}

Awaitable<Next> RelayImpl::events(Conn& c, HttpRequest& req) {
  std::string peer_id = req.Query("peer_id"), session_id = req.Query("session_id");
  auto p = co_await hostPeer(req, peer_id);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) {
    Log("stream_refused", {{"peer", peer_id}, {"from", c.address}, {"code", "unauthorized"}});
    co_return co_await fail(c, req, 401, "unauthorized");
  }
  if ((*p)->revoked) co_return co_await fail(c, req, 410, "peer_revoked");
  if (session_id.empty() || !co_await sessionLive(**p, session_id)) {
    co_return co_await fail(c, req, 410, "session_not_active");
  }
  if (draining_) co_return Next::close;
  // The stream may be held for hours: nothing of the request or the row stays in its
  // frames but what it needs.
  Wall::time_point expires = (*p)->session_expires_at;
  p = std::optional<store::Peer>();
  req = HttpRequest();
  LiveRef live(peers_, peer_id);
  auto s = std::make_shared<HeldStream>(c.strand, session_id, c.tls, ++next_stream_serial_);
  s->Queue().push_back(EventChunk("ready", ojson{{"session_id", session_id}}.dump()));
  std::shared_ptr<HeldStream> old;
  {
    MutexLock lk(live->mu);
    old = std::exchange(live->stream, s);
    // Operators who asked while the host was away get their dial now.
    for (auto& [id, pt] : live->pending) {
      if (!pt->dialled && !pt->cancelled && pt->session_id == session_id) {
        s->Queue().push_back(dialChunk(id, session_id));
        pt->dialled = true;
      }
    }
  }
  if (old) {
    old->Close("sse_superseded");
  } else {
    metrics_.hosts_online++;
  }
  Log("stream_opened", {{"peer", peer_id}, {"from", c.address}});
  // Before "ready" goes out, and its release after the stream: the two writes of
  // one stream never cross.
  co_await holdInStore(peer_id, session_id, s->Serial());
  co_await holdStream(c, s, peer_id, expires);
  {
    MutexLock lk(live->mu);
    if (live->stream == s) {
      live->stream.reset();
      metrics_.hosts_online--;
    }
  }
  co_await releaseInStore(peer_id, s->Serial());
  Log("stream_closed", {{"peer", peer_id}});
  co_return Next::close;
}

namespace {

// Reads what the host sends on its event stream (nothing, normally) until it
// closes, and then ends the stream.
Awaitable<void> watchClose(std::shared_ptr<HeldStream> s) {
  char buf[64];
  for (;;) {
    auto n = co_await s->Tls().ReadSome(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  s->Close(std::nullopt);
}

// The time of a stream's next ping. Every stream's pings fall on one grid, so that a
// thread wakes once for many of them rather than once for each.
Steady::time_point nextPing(Steady::time_point now, Steady::duration interval) {
  Steady::duration grid = std::min<Steady::duration>(std::chrono::milliseconds(500), interval);
  if (grid <= Steady::duration::zero()) return now + interval;
  auto at = (now + interval).time_since_epoch();
  return Steady::time_point(((at + grid - Steady::duration(1)) / grid) * grid);
}

}  // namespace

Awaitable<void> RelayImpl::holdStream(Conn& c, const std::shared_ptr<HeldStream>& s,
                                      std::string peer_id, Wall::time_point expires) {
  asio::co_spawn(c.strand, watchClose(s), asio::detached);
  std::string out = EventStreamHead();
  auto next_ping = nextPing(Steady::now(), opt_.ping_interval);
  bool expired = false;
  for (;;) {
    while (!s->Queue().empty()) {
      out += s->Queue().front();
      s->Queue().pop_front();
    }
    bool last = s->Closing();
    if (!last && !expired && Wall::now() >= expires) {
      expired = true;
      // Ends the session in the store and closes this stream with "expired".
      co_await expireSession(peer_id, s->SessionID());
      continue;
    }
    auto now = Steady::now();
    if (out.empty() && !last && now >= next_ping) out = EventChunk("ping", "{}");
    if (last) out += kLastChunk;
    if (!out.empty()) {
      if (!co_await send(c, out)) break;
      std::string().swap(out);
      next_ping = nextPing(Steady::now(), opt_.ping_interval);
    }
    if (last) break;
    if (s->Queue().empty() && !s->Closing()) {
      auto wall_left = std::chrono::duration_cast<Steady::duration>(expires - Wall::now());
      auto until =
          expired ? next_ping
                  : std::min(next_ping, Steady::now() + std::max(wall_left, Steady::duration(0)));
      s->Wake().expires_at(until);
      co_await s->Wake().async_wait(kTuple);
    }
  }
  c.tls->Kill();
}

Awaitable<Next> RelayImpl::hostTunnel(Conn& c, HttpRequest& req) {
  std::string peer_id = req.Query("peer_id"), session_id = req.Query("session_id"),
              tunnel_id = req.Query("tunnel_id");
  auto p = co_await hostPeer(req, peer_id);
  if (!p) co_return co_await fail(c, req, 503, "unavailable");
  if (!*p) co_return co_await refuseAuth(c, req, "unauthorized");
  if ((*p)->revoked) co_return co_await fail(c, req, 410, "peer_revoked");
  if (session_id.empty() || !co_await sessionLive(**p, session_id)) {
    co_return co_await fail(c, req, 410, "session_not_active");
  }
  auto live = peers_.Find(peer_id);
  std::shared_ptr<PendingTunnel> pt;
  if (live) {
    MutexLock lk(live->mu);
    auto it = live->pending.find(tunnel_id);
    if (it != live->pending.end() && !it->second->taken && !it->second->cancelled &&
        it->second->session_id == session_id) {
      pt = it->second;
      pt->taken = true;
    }
  }
  if (!pt) {
    Log("tunnel_refused", {{"peer", peer_id}, {"tunnel", tunnel_id}, {"code", "unknown_tunnel"}});
    co_return co_await fail(c, req, 404, "unknown_tunnel");
  }
  // The 101 goes out before the operator's side may write into the tunnel.
  Status st = co_await send(c, UpgradeHead());
  bool handed = false;
  {
    MutexLock lk(live->mu);
    if (st && !pt->abandoned && !pt->cancelled) {
      pt->host = c.tls;
      pt->host_leftover = std::move(c.carry);
      handed = true;
    } else {
      pt->cancelled = true;
    }
  }
  pt->Signal();
  co_return handed ? Next::handed_over : Next::close;
}

}  // namespace vq::relay
