// A mutex that clang's -Wthread-safety understands, and its scoped lock.
//
// Fields a mutex guards are marked VQ_GUARDED_BY(mu_); functions that expect the lock
// held are marked VQ_REQUIRES(mu_). GCC ignores the annotations.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VQ_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VQ_THREAD_ANNOTATION_(x)
#endif

#define VQ_CAPABILITY(x) VQ_THREAD_ANNOTATION_(capability(x))
#define VQ_SCOPED_CAPABILITY VQ_THREAD_ANNOTATION_(scoped_lockable)
#define VQ_GUARDED_BY(x) VQ_THREAD_ANNOTATION_(guarded_by(x))
#define VQ_PT_GUARDED_BY(x) VQ_THREAD_ANNOTATION_(pt_guarded_by(x))
#define VQ_REQUIRES(...) VQ_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define VQ_EXCLUDES(...) VQ_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define VQ_ACQUIRE(...) VQ_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define VQ_RELEASE(...) VQ_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define VQ_NO_THREAD_SAFETY_ANALYSIS VQ_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace vq {

class VQ_CAPABILITY("mutex") Mutex {
 public:
  void lock() VQ_ACQUIRE() { mu_.lock(); }
  void unlock() VQ_RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class VQ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VQ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VQ_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Condition variable over vq::Mutex. Callers hold the mutex (as MutexLock) around
// Wait; the analysis cannot see through the wait, which releases and re-takes it.
class CondVar {
 public:
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) VQ_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    cv_.wait(lk, pred);
    lk.release();
  }
  // Returns pred() at the end: false when the deadline passed first.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred pred)
      VQ_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    bool ok = cv_.wait_until(lk, deadline, pred);
    lk.release();
    return ok;
  }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vq
