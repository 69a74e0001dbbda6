// The store's change feed: what other relays sharing the database (or the relay's
// own commands) decided about peers whose streams this one holds. The row is the
// truth; a report only says which rows to read again, and `all` (the feed was cut
// off, or its engine cannot say) means every held stream.
#include <map>
#include <set>

#include "internal/relay/log.h"
#include "internal/relay/relay_impl.h"

namespace vq::relay {
namespace {

// Beyond this many held streams to check, one ListPeers costs less than a GetPeer
// each; below it, point reads stay cheap however many peers the table has kept.
constexpr std::size_t kReadAllAbove = 16;
// A Wait's bound: only how soon the loop notices a stop that Interrupt missed.
constexpr auto kWaitBound = std::chrono::seconds(5);

}  // namespace

StreamEnding EndingOf(const store::Peer* p, const std::string& session,
                      std::chrono::system_clock::time_point now) {
  // Closed without "end": the host's reconnection hears 410 "peer_revoked".
  if (p == nullptr || p->revoked) return {true, std::nullopt};
  if (p->session_id != session) return {true, "replaced"};
  if (p->session_active) {
    if (now < p->session_expires_at) return {};
    return {true, "expired"};
  }
  // As whoever ended it told its own hosts; none for the host's own end.
  if (p->end_reason.empty()) return {true, std::nullopt};
  return {true, p->end_reason};
}

Status RelayImpl::startFeed() {
  auto f = store_->WatchPeers();
  if (!f) {
    if (errors::Is(f.error(), store::ErrNoChangeFeed)) return Ok();
    return Error::Wrap("the store's change feed: %w", f.error());
  }
  feed_ = std::move(*f);
  feed_group_.Go([this] { watchFeed(); });
  return Ok();
}

void RelayImpl::stopFeed() {
  if (feed_) feed_->Interrupt();
  feed_group_.Wait();
}

void RelayImpl::watchFeed() {
  bool lost = false;
  while (!draining_) {
    auto ch = feed_->Wait(Steady::now() + kWaitBound);
    if (draining_) break;
    if (!ch) {
      // The feed pauses itself while the database is away; said once per outage.
      if (!lost) Log("store_feed_lost", {{"error", ch.error().message()}});
      lost = true;
      continue;
    }
    if (lost) Log("store_feed_back", {});
    lost = false;
    if (!ch->empty()) actOnChanges(*ch);
  }
}

void RelayImpl::actOnChanges(const store::PeerChanges& ch) {
  // Only peers whose stream this relay holds, with the session it serves.
  std::map<std::string, std::string> held;
  auto sessionOf = [](PeerLive& live) {
    MutexLock lk(live.mu);
    return live.stream ? live.stream->SessionID() : std::string();
  };
  if (ch.all) {
    for (auto& [id, live] : peers_.All()) {
      if (auto s = sessionOf(*live); !s.empty()) held[id] = s;
    }
  } else {
    for (const auto& id : ch.peer_ids) {
      if (auto live = peers_.Find(id)) {
        if (auto s = sessionOf(*live); !s.empty()) held[id] = s;
      }
    }
  }
  if (held.empty()) return;
  std::map<std::string, store::Peer> rows;
  if (held.size() > kReadAllAbove) {
    auto all = store_->ListPeers(std::nullopt);
    if (!all) {
      Log("store_feed_read_failed", {{"error", all.error().message()}});
      return;
    }
    for (auto& p : *all) {
      if (held.count(p.peer_id)) rows[p.peer_id] = std::move(p);
    }
  } else {
    for (const auto& [id, session] : held) {
      auto p = store_->GetPeer(id);
      if (!p) {
        Log("store_feed_read_failed", {{"error", p.error().message()}});
        return;
      }
      if (*p) rows[id] = std::move(**p);
    }
  }
  auto now = Wall::now();
  for (const auto& [id, session] : held) {
    // A stream that came or went since it was listed is not what the row was read
    // for: ending its peer now would cut the new session's tunnels.
    auto live = peers_.Find(id);
    if (!live || sessionOf(*live) != session) continue;
    auto it = rows.find(id);
    const store::Peer* p = it == rows.end() ? nullptr : &it->second;
    StreamEnding ending = EndingOf(p, session, now);
    if (!ending.end) continue;
    if (p == nullptr || p->revoked) {
      Log("stream_ended_by_store", {{"peer", id}, {"reason", "peer_revoked"}});
      endLive(id, "", std::nullopt);
      continue;
    }
    Log("stream_ended_by_store", {{"peer", id}, {"reason", ending.reason.value_or("")}});
    endLive(id, session, ending.reason);
  }
}

}  // namespace vq::relay
