// The records the store's tests write, and what they compare of what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/relay/store/store.h"

namespace vq::relay::store {

inline WallTime At(std::int64_t unix_seconds) {
  return WallTime(std::chrono::seconds(unix_seconds));
}

// An invited peer, not yet claimed, whose invitation is still good.
inline Peer NewPeer(const std::string& id, std::int64_t operator_id = 1) {
  Peer p;
  p.peer_id = id;
  p.operator_id = operator_id;
  p.claim_digest = "claim-digest-" + id;
  p.invite_expires_at = At(1'900'000'000);
  return p;
}

inline std::vector<std::string> PeerIds(const std::vector<Peer>& peers) {
  std::vector<std::string> ids;
  for (const Peer& p : peers) ids.push_back(p.peer_id);
  return ids;
}

}  // namespace vq::relay::store
