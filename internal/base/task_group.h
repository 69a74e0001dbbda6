// Owned tasks: threads that are always joined.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace vq {

// Starts threads and joins them all on Wait() or destruction. Finished threads are
// reaped when new ones start, so a long-lived group does not collect dead threads.
// Declare a TaskGroup after the state its tasks use, so it is destroyed (and its
// tasks joined) first.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far. Must not be called from one of them.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  Mutex mu_;
  std::list<Task> tasks_ VQ_GUARDED_BY(mu_);
};

// Counts outstanding work; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when the count was still above zero after d.
  bool WaitFor(std::chrono::steady_clock::duration d);
  // A context that fires once the count is back to zero (at once when it is zero
  // now) or when `parent` fires, so that a wait for the work can run on a vq::Clock
  // beside other limits: clock->WaitUntil(wg.Idle(ctx), deadline).
  Context Idle(const Context& parent);

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ VQ_GUARDED_BY(mu_) = 0;
  // The contexts Idle handed out that have not fired yet.
  std::vector<std::pair<Context, CancelFunc>> idle_ VQ_GUARDED_BY(mu_);
};

}  // namespace vq
