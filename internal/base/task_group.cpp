#include "internal/base/task_group.h"

#include "internal/base/assert.h"

namespace vq {

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> done;
  {
    MutexLock lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) done.splice(done.end(), tasks_, it);
      it = next;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished]() mutable {
                            fn();
                            fn = nullptr;
                            finished->store(true);
                          }),
                          finished});
  }
  for (auto& t : done) t.thread.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      MutexLock lk(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) {
      VQ_ASSERT(t.thread.get_id() != std::this_thread::get_id());
      t.thread.join();
    }
  }
}

void WaitGroup::Add(int n) {
  std::vector<std::pair<Context, CancelFunc>> fire;
  {
    MutexLock lk(mu_);
    count_ += n;
    VQ_ASSERT(count_ >= 0);
    if (count_ == 0) {
      cv_.NotifyAll();
      fire.swap(idle_);
    }
  }
  // Outside the lock: the contexts' callbacks are the waiters'.
  for (auto& [ctx, cancel] : fire) cancel();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lk(mu_);
  cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration d) {
  MutexLock lk(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + d,
                       [&]() VQ_REQUIRES(mu_) { return count_ == 0; });
}

Context WaitGroup::Idle(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    MutexLock lk(mu_);
    if (count_ > 0) {
      // Those whose parent fired are done with: the list stays as long as the waits.
      std::erase_if(idle_, [](const auto& e) { return e.first.Done(); });
      idle_.emplace_back(ctx, cancel);
      return ctx;
    }
  }
  cancel();
  return ctx;
}

}  // namespace vq
