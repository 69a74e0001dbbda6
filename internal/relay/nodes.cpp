// Whether a host is online, told across a fleet: the node that holds a host's event
// stream says so in the peer's row, and renews a heartbeat row of its own every few
// seconds. Any node then answers from the rows for the hosts it does not hold. The
// writes are one per stream opened or closed and one per node per heartbeat, never
// one per ping: 10,000 hosts cost no more than their reconnections.
#include "internal/relay/log.h"
#include "internal/relay/relay_impl.h"

namespace vq::relay {
namespace {

// A heartbeat is good for this many intervals: one missed beat (a slow store) does
// not take a node's hosts offline.
constexpr int kBeatsAlive = 3;
// Rows of nodes gone this long are dropped: every start of a node comes with a new
// name, and the table would otherwise keep one row per start.
constexpr auto kForgetNodesAfter = std::chrono::hours(24);

}  // namespace

Awaitable<void> RelayImpl::holdInStore(std::string peer_id, std::string session_id,
                                       std::int64_t serial) {
  if (!inFleet()) co_return;
  auto* st = store_.get();
  auto q = [st, peer_id, session_id, node = opt_.node_id, serial] {
    return st->HoldStream(peer_id, session_id, node, serial);
  };
  auto held = co_await db(q);
  if (!held) {
    Log("stream_row_failed", {{"peer", peer_id}, {"error", held.error().message()}});
    MutexLock lk(beat_mu_);
    unsynced_.emplace(peer_id, serial);
  }
}

Awaitable<void> RelayImpl::releaseInStore(std::string peer_id, std::int64_t serial) {
  if (!inFleet()) co_return;
  auto* st = store_.get();
  auto q = [st, peer_id, node = opt_.node_id, serial] {
    return st->ReleaseStream(peer_id, node, serial);
  };
  Status released = co_await db(q);
  if (!released) {
    Log("stream_row_failed", {{"peer", peer_id}, {"error", released.error().message()}});
    MutexLock lk(beat_mu_);
    unsynced_.emplace(peer_id, serial);
  }
}

Awaitable<std::map<std::string, Wall::time_point>> RelayImpl::aliveNodes() {
  std::map<std::string, Wall::time_point> out;
  if (!inFleet()) co_return out;
  auto* st = store_.get();
  auto q = [st] { return st->ListNodes(); };
  auto nodes = co_await db(q);
  if (!nodes) {
    // Then only the hosts held here count as online.
    Log("store_nodes_failed", {{"error", nodes.error().message()}});
    co_return out;
  }
  for (const auto& n : *nodes) out[n.node_id] = n.alive_until;
  co_return out;
}

bool RelayImpl::hostOnline(const store::Peer& p,
                           const std::map<std::string, Wall::time_point>& alive,
                           Wall::time_point now) {
  if (p.session_id.empty()) return false;
  if (auto live = peers_.Find(p.peer_id)) {
    MutexLock lk(live->mu);
    if (live->stream != nullptr && live->stream->SessionID() == p.session_id) return true;
  }
  // What the row says of this node is what the registry above knows better: a row
  // naming it without a stream here is one a failed release left behind.
  if (!inFleet() || p.stream_node.empty() || p.stream_node == opt_.node_id) return false;
  auto it = alive.find(p.stream_node);
  return it != alive.end() && now < it->second;
}

Status RelayImpl::startHeartbeat() {
  if (!inFleet()) return Ok();
  // The first beat before the first stream: a node is alive in the rows as soon
  // as it holds anything.
  auto now = Wall::now();
  if (Status st = store_->NodeHeartbeat(opt_.node_id, now + kBeatsAlive * opt_.heartbeat_interval,
                                        now - kForgetNodesAfter);
      !st) {
    return Error::Wrap("the node's heartbeat: %w", st.error());
  }
  beat_group_.Go([this] { heartbeatLoop(); });
  return Ok();
}

void RelayImpl::stopHeartbeat() {
  if (!inFleet()) return;
  {
    MutexLock lk(beat_mu_);
    if (beat_stop_) return;
    beat_stop_ = true;
    beat_cv_.NotifyAll();
  }
  beat_group_.Wait();
  // Its streams are closing: from now on its hosts count as online only where they
  // come back.
  auto now = Wall::now();
  if (Status st = store_->NodeHeartbeat(opt_.node_id, now, now - kForgetNodesAfter); !st) {
    Log("node_heartbeat_failed", {{"node", opt_.node_id}, {"error", st.error().message()}});
  }
}

void RelayImpl::heartbeatLoop() {
  for (;;) {
    {
      MutexLock lk(beat_mu_);
      if (beat_cv_.WaitUntil(beat_mu_, Steady::now() + opt_.heartbeat_interval,
                             [this]() VQ_REQUIRES(beat_mu_) { return beat_stop_; })) {
        return;
      }
    }
    beat();
    syncUnsynced();
  }
}

void RelayImpl::beat() {
  auto now = Wall::now();
  Status st = store_->NodeHeartbeat(opt_.node_id, now + kBeatsAlive * opt_.heartbeat_interval,
                                    now - kForgetNodesAfter);
  MutexLock lk(beat_mu_);
  // Said once per outage, as the feed does.
  if (!st && !beat_failing_) {
    Log("node_heartbeat_failed", {{"node", opt_.node_id}, {"error", st.error().message()}});
  }
  if (st && beat_failing_) Log("node_heartbeat_back", {{"node", opt_.node_id}});
  beat_failing_ = !st;
}

void RelayImpl::syncUnsynced() {
  std::set<std::pair<std::string, std::int64_t>> todo;
  {
    MutexLock lk(beat_mu_);
    todo.swap(unsynced_);
  }
  std::set<std::pair<std::string, std::int64_t>> failed;
  for (const auto& [peer_id, serial] : todo) {
    std::string session;
    if (auto live = peers_.Find(peer_id)) {
      MutexLock lk(live->mu);
      if (live->stream && live->stream->Serial() == serial) session = live->stream->SessionID();
    }
    // Both writes are conditional: repeating either, in any order, leaves the row
    // as the newest stream set it.
    Status st = Ok();
    if (!session.empty()) {
      auto held = store_->HoldStream(peer_id, session, opt_.node_id, serial);
      if (!held) st = held.error();
    } else {
      st = store_->ReleaseStream(peer_id, opt_.node_id, serial);
    }
    if (!st) failed.emplace(peer_id, serial);
  }
  if (failed.empty()) return;
  MutexLock lk(beat_mu_);
  unsynced_.merge(failed);
}

}  // namespace vq::relay
