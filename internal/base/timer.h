// One-shot, stoppable timers on one shared timer thread.
//
// Callbacks run on the timer thread and must be short: record, signal, or hand work
// to a task. Stop() never waits for a callback that is already running, so it may be
// called while holding a lock that the callback itself takes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vq {

namespace detail {
struct TimerEntry;
}

class Timer {
 public:
  Timer() = default;
  // Stops the timer: true when this call kept the callback from running, false when
  // it had already run, was running, or was stopped before.
  bool Stop();
  bool Armed() const { return entry_ != nullptr; }

 private:
  friend Timer AfterFunc(std::chrono::steady_clock::duration, std::function<void()>);
  friend struct UnscheduledTimer;
  explicit Timer(std::shared_ptr<detail::TimerEntry> e) : entry_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> entry_;
};

// Runs fn once after d on the timer thread, unless stopped first.
Timer AfterFunc(std::chrono::steady_clock::duration d, std::function<void()> fn);

// A timer that no thread runs: Fire() runs its callback on the caller's thread,
// unless the timer was stopped or fired before. For clocks of their own (a test's
// stepped clock), whose timers keep the rules of AfterFunc's.
struct UnscheduledTimer {
  explicit UnscheduledTimer(std::function<void()> fn);
  Timer timer;
  // True when this call ran the callback.
  std::function<bool()> Fire;
};

}  // namespace vq
