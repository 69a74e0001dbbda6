#include "internal/relay/limits.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vq::relay {

std::chrono::seconds RateLimiter::Take(const std::string& address,
                                       std::chrono::steady_clock::time_point now) {
  if (limit_.per_second <= 0) return std::chrono::seconds(0);
  Shard& s = shards_[std::hash<std::string>()(address) % kShards];
  MutexLock lk(s.mu);
  auto refill = [&](Bucket& b) {
    double secs = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(limit_.burst, b.tokens + std::max(0.0, secs) * limit_.per_second);
    b.at = now;
  };
  auto it = s.buckets.find(address);
  if (it == s.buckets.end()) {
    if (s.buckets.size() >= kShardCap) {
      for (auto j = s.buckets.begin(); j != s.buckets.end();) {
        refill(j->second);
        j = j->second.tokens >= limit_.burst ? s.buckets.erase(j) : std::next(j);
      }
      // Every bucket busy: the newcomer is not remembered, which grants it.
      if (s.buckets.size() >= kShardCap) return std::chrono::seconds(0);
    }
    it = s.buckets.emplace(address, Bucket{limit_.burst, now}).first;
  }
  Bucket& b = it->second;
  refill(b);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::chrono::seconds(0);
  }
  double wait = (1 - b.tokens) / limit_.per_second;
  return std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(wait))));
}

std::size_t RateLimiter::Size() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    MutexLock lk(s.mu);
    n += s.buckets.size();
  }
  return n;
}

bool ConnCounter::Add(const std::string& address) {
  if (total_.fetch_add(1, std::memory_order_relaxed) >= total_cap_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Shard& s = shards_[std::hash<std::string>()(address) % kShards];
  MutexLock lk(s.mu);
  std::size_t& n = s.n[address];
  if (n >= per_address_) {
    if (n == 0) s.n.erase(address);
    total_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  ++n;
  return true;
}

void ConnCounter::Remove(const std::string& address) {
  Shard& s = shards_[std::hash<std::string>()(address) % kShards];
  {
    MutexLock lk(s.mu);
    auto it = s.n.find(address);
    if (it != s.n.end() && --it->second == 0) s.n.erase(it);
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vq::relay
