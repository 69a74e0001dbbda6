#include "internal/relay/live.h"

#include <boost/asio/post.hpp>
#include <functional>

#include "internal/relay/http.h"

namespace vq::relay {

void HeldStream::Push(std::string chunk) {
  asio::post(strand_, [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
    if (self->closing_) return;
    self->queue_.push_back(std::move(chunk));
    self->wake_.cancel();
  });
}

void HeldStream::Close(std::optional<std::string> end_reason) {
  asio::post(strand_, [self = shared_from_this(), end_reason = std::move(end_reason)] {
    if (self->closing_) return;
    if (end_reason) {
      // Reasons are the relay's own constants: nothing to escape.
      self->queue_.push_back(EventChunk("end", "{\"reason\":\"" + *end_reason + "\"}"));
    }
    self->closing_ = true;
    self->wake_.cancel();
  });
}

void PendingTunnel::Signal() {
  asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
}

std::shared_ptr<PeerLive> PeerRegistry::Acquire(const std::string& peer_id) {
  Shard& s = shards_[std::hash<std::string>()(peer_id) % kShards];
  MutexLock lk(s.mu);
  auto& p = s.peers[peer_id];
  if (!p) p = std::make_shared<PeerLive>();
  MutexLock plk(p->mu);
  ++p->users;
  return p;
}

void PeerRegistry::Release(const std::string& peer_id, const std::shared_ptr<PeerLive>& live) {
  Shard& s = shards_[std::hash<std::string>()(peer_id) % kShards];
  MutexLock lk(s.mu);
  MutexLock plk(live->mu);
  --live->users;
  if (live->users == 0 && !live->stream && live->pending.empty() && live->tunnels == 0) {
    auto it = s.peers.find(peer_id);
    if (it != s.peers.end() && it->second == live) s.peers.erase(it);
  }
}

std::shared_ptr<PeerLive> PeerRegistry::Find(const std::string& peer_id) {
  Shard& s = shards_[std::hash<std::string>()(peer_id) % kShards];
  MutexLock lk(s.mu);
  auto it = s.peers.find(peer_id);
  return it == s.peers.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<PeerLive>>> PeerRegistry::All() {
  std::vector<std::pair<std::string, std::shared_ptr<PeerLive>>> out;
  for (auto& s : shards_) {
    MutexLock lk(s.mu);
    for (auto& [id, p] : s.peers) out.emplace_back(id, p);
  }
  return out;
}

}  // namespace vq::relay
