// The baseline of a leak check: the process's descriptors and threads once they have
// stopped changing. The tasks of a session end a little after it does; a baseline
// read while some still run is too high and lets a leak of as many through.
#pragma once

#include <chrono>
#include <thread>

#include "tools/faults/fault_fixture.h"

namespace vq::faults {

// Reads the counts until several readings in a row agree, within `bound`; the last
// reading either way.
inline Usage WaitUsageSettled(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  constexpr int kAgreeing = 5;
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + bound;
  Usage last = Usage::Now();
  for (int agreeing = 0; agreeing < kAgreeing && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(kStep);
    Usage now = Usage::Now();
    agreeing = now.fds == last.fds && now.threads == last.threads ? agreeing + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace vq::faults
