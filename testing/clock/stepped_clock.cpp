#include "testing/clock/stepped_clock.h"

#include <utility>

namespace vq::testing {

SteppedClock::SteppedClock() : now_(std::chrono::steady_clock::now()) {}

Clock::time_point SteppedClock::Now() {
  MutexLock lk(mu_);
  return now_;
}

bool SteppedClock::WaitUntil(const Context& ctx, time_point t) {
  // Registered before the lock is taken: on a fired context the callback runs at once.
  auto reg = ctx.OnCancel([this] {
    MutexLock lk(mu_);
    cv_.NotifyAll();
  });
  bool came;
  {
    MutexLock lk(mu_);
    auto it = waits_.emplace(t, next_wait_++);
    cv_.NotifyAll();  // NextWait hears of it
    cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) { return now_ >= t || ctx.Done(); });
    came = now_ >= t;
    waits_.erase(it);
  }
  return came;
}

Timer SteppedClock::AfterFunc(duration d, std::function<void()> fn) {
  UnscheduledTimer u(std::move(fn));
  {
    MutexLock lk(mu_);
    timers_.emplace(now_ + d, Armed{std::move(u.Fire)});
  }
  return u.timer;
}

void SteppedClock::Advance(duration d) {
  std::vector<std::function<bool()>> due;
  {
    MutexLock lk(mu_);
    now_ += d;
    auto end = timers_.upper_bound(now_);
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second.fire));
    timers_.erase(timers_.begin(), end);
    cv_.NotifyAll();
  }
  for (auto& fire : due) fire();
}

std::optional<Clock::duration> SteppedClock::NextWait(duration under,
                                                      std::chrono::milliseconds bound) {
  MutexLock lk(mu_);
  // Waits whose time has come are on their way out and do not count.
  auto soonest = [&]() VQ_REQUIRES(mu_) { return waits_.upper_bound(now_); };
  auto found = [&]() VQ_REQUIRES(mu_) {
    auto it = soonest();
    return it != waits_.end() && it->first - now_ < under;
  };
  if (!cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + bound, found)) return std::nullopt;
  return soonest()->first - now_;
}

std::vector<Clock::duration> SteppedClock::Timers() {
  MutexLock lk(mu_);
  std::vector<duration> left;
  for (auto it = timers_.upper_bound(now_); it != timers_.end(); ++it) {
    left.push_back(it->first - now_);
  }
  return left;
}

}  // namespace vq::testing
