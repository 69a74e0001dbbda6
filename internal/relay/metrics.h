// The relay's figures for /metrics, in Prometheus' text format. Counters are
// atomics bumped where things happen; gauges that the store knows better are passed
// in when the page is made.
//
// Thread safety: every call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "internal/base/mutex.h"

namespace vq::relay {

class Metrics {
 public:
  std::atomic<std::int64_t> hosts_online{0};
  std::atomic<std::int64_t> tunnels_active{0};
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::uint64_t> bytes_to_host{0};
  std::atomic<std::uint64_t> bytes_to_operator{0};
  std::atomic<std::uint64_t> tls_handshakes{0};
  std::atomic<std::uint64_t> tls_handshake_failures{0};
  std::atomic<std::uint64_t> connections_refused{0};

  // One refusal sent with this error code.
  void Refused(const std::string& code);
  // The time from an operator's dial to the host's tunnel arriving.
  void Dialled(std::chrono::steady_clock::duration d);

  // The page; `sessions_active` from the store.
  std::string Text(std::int64_t sessions_active) const;

 private:
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1,    5};
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> dial_buckets_{};
  std::atomic<std::uint64_t> dial_count_{0};
  std::atomic<std::uint64_t> dial_micros_{0};
  mutable Mutex mu_;
  std::map<std::string, std::uint64_t> refusals_ VQ_GUARDED_BY(mu_);
};

}  // namespace vq::relay
