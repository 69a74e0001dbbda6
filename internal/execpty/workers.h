// Threads kept between commands for the copying beside them. Every command copies
// its three streams on threads of their own; starting three new threads per command
// cost more than the command's own start on a busy machine, so they are taken from
// here and come back when their copy is done. A thread left idle for a moment ends,
// so a host without commands keeps none.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "internal/base/mutex.h"

namespace vq::execpty {

class Workers {
 public:
  // The one set every command shares; never destroyed, as its threads use it.
  static Workers& Shared();

  // Runs fn on an idle thread, or on a new one when none is idle: fn never waits for
  // another's work. Whoever gives work waits for it itself (a WaitGroup).
  void Go(std::function<void()> fn);

  // Idle threads kept at most, and how long one is kept without work.
  static constexpr int kMaxIdle = 16;
  static constexpr std::chrono::seconds kLinger{2};

 private:
  Workers() = default;
  void loop();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> work_ VQ_GUARDED_BY(mu_);
  int idle_ VQ_GUARDED_BY(mu_) = 0;
};

}  // namespace vq::execpty
