// The time that timers of a session run on: the steady clock in production, a clock
// that a test steps in the tests of those timers (testing/clock), so that they show
// a wait of 45 s without waiting for it.
//
//   std::shared_ptr<Clock> clock = SystemClock();
//   if (!clock->Wait(token, 500ms)) return;  // the token fired first
//   Timer t = clock->AfterFunc(45s, [] { ... });
//
// A Clock is shared by threads: every call may come from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/timer.h"

namespace vq {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks until `t` on this clock or until ctx fires: true when the time came.
  virtual bool WaitUntil(const Context& ctx, time_point t) = 0;
  bool Wait(const Context& ctx, duration d) { return WaitUntil(ctx, Now() + d); }
  // Runs fn once when d has passed on this clock, unless the timer is stopped first;
  // the callback rules of vq::AfterFunc hold.
  virtual Timer AfterFunc(duration d, std::function<void()> fn) = 0;
};

// std::chrono::steady_clock, the shared timer thread and the context's own wait.
std::shared_ptr<Clock> SystemClock();

}  // namespace vq
