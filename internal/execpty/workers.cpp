#include "internal/execpty/workers.h"

#include <thread>

namespace vq::execpty {

Workers& Workers::Shared() {
  static Workers* w = new Workers;
  return *w;
}

void Workers::Go(std::function<void()> fn) {
  bool start;
  {
    MutexLock lk(mu_);
    work_.push_back(std::move(fn));
    // Each idle thread takes one piece: start one when there is more work than them.
    start = static_cast<std::size_t>(idle_) < work_.size();
    if (!start) cv_.NotifyOne();
  }
  // Detached: it uses nothing but this object, which is never destroyed.
  if (start) std::thread([this] { loop(); }).detach();
}

void Workers::loop() {
  MutexLock lk(mu_);
  for (;;) {
    if (work_.empty()) {
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      bool got = cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + kLinger,
                               [&]() VQ_REQUIRES(mu_) { return !work_.empty(); });
      --idle_;
      if (!got) return;
    }
    std::function<void()> fn = std::move(work_.front());
    work_.pop_front();
    mu_.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the thread waits again
    mu_.lock();
  }
}

}  // namespace vq::execpty
