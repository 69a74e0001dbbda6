// What bounds a client of the relay: per-address rates (token buckets) for new
// connections and for unauthenticated requests, and caps on the connections held by
// one address and by all.
//
// Both tables are split into shards by a hash of the address, each with its own
// lock, so that connections from different addresses almost never meet on one lock;
// a shard forgets refilled buckets when it grows, so spraying addresses cannot grow
// memory without bound.
//
// Thread safety: every call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace vq::relay {

struct RateLimit {
  double per_second = 0;  // 0: unlimited
  double burst = 0;
};

class RateLimiter {
 public:
  // Buckets refill as `clock` says: the steady clock when null.
  explicit RateLimiter(RateLimit limit, std::shared_ptr<Clock> clock = nullptr)
      : limit_(limit), clock_(clock ? std::move(clock) : SystemClock()) {}
  // Takes one token for `address`; zero when granted, else how long until one is
  // there (at least one second, as Retry-After says it).
  std::chrono::seconds Take(const std::string& address) { return Take(address, clock_->Now()); }
  std::chrono::seconds Take(const std::string& address, std::chrono::steady_clock::time_point now);
  // Addresses remembered (bounded whatever the traffic).
  std::size_t Size();
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kShardCap = 4096;
  static constexpr std::size_t kMaxAddresses = kShards * kShardCap;

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, Bucket> buckets VQ_GUARDED_BY(mu);
  };
  RateLimit limit_;
  std::shared_ptr<Clock> clock_;
  std::array<Shard, kShards> shards_;
};

// Connections held, per address and in all.
class ConnCounter {
 public:
  ConnCounter(std::size_t per_address, std::size_t total)
      : per_address_(per_address), total_cap_(total) {}
  // Counts a new connection, or refuses it (false) when a cap is reached.
  bool Add(const std::string& address);
  void Remove(const std::string& address);
  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, std::size_t> n VQ_GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 64;
  std::size_t per_address_;
  std::size_t total_cap_;
  std::atomic<std::size_t> total_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace vq::relay
