#include "internal/base/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vq {
namespace detail {

struct TimerEntry {
  enum State { pending, fired, stopped };
  std::atomic<int> state{pending};
  std::function<void()> fn;
};

namespace {

// The timer thread lives for the whole process: it is created on first use and
// never destroyed, so no timer can outlive it.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();  // NOLINT: intentionally immortal
    return *service;
  }

  void Schedule(std::chrono::steady_clock::time_point when, std::shared_ptr<TimerEntry> e) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.emplace(std::make_pair(when, next_seq_++), std::move(e));
    }
    cv_.notify_one();
  }

 private:
  TimerService() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first.first) {
        cv_.wait_until(lk, it->first.first);
        continue;
      }
      std::shared_ptr<TimerEntry> e = std::move(it->second);
      queue_.erase(it);
      int expected = TimerEntry::pending;
      if (!e->state.compare_exchange_strong(expected, TimerEntry::fired)) continue;
      std::function<void()> fn = std::move(e->fn);
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock too
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>,
           std::shared_ptr<TimerEntry>>
      queue_;
  std::uint64_t next_seq_ = 0;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

bool Timer::Stop() {
  if (!entry_) return false;
  int expected = detail::TimerEntry::pending;
  // The entry stays queued until its time comes; it is skipped then. Its callback
  // (and what it captured) is released here so a stopped timer holds nothing alive.
  if (!entry_->state.compare_exchange_strong(expected, detail::TimerEntry::stopped)) return false;
  entry_->fn = nullptr;
  return true;
}

Timer AfterFunc(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  detail::TimerService::Get().Schedule(std::chrono::steady_clock::now() + d, e);
  return Timer(std::move(e));
}

UnscheduledTimer::UnscheduledTimer(std::function<void()> fn) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  timer = Timer(e);
  Fire = [e] {
    int expected = detail::TimerEntry::pending;
    if (!e->state.compare_exchange_strong(expected, detail::TimerEntry::fired)) return false;
    std::function<void()> run = std::move(e->fn);
    run();
    return true;
  };
}

}  // namespace vq
