// Cancellation context: cancel, deadline, parent and child.
//
// A Context is a cheap shared handle. It fires once, by its cancel function, by its
// deadline, or when its parent fires; after that Err() tells which. Callbacks
// registered with OnCancel run once when it fires; the returned Registration
// unregisters on destruction and, like std::stop_callback, waits for a callback
// that is running on another thread: never drop one while holding a lock that its
// callback takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace vq {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    // Unregisters now; waits for the callback if it runs on another thread.
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };

  // A context that never fires.
  Context();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once fired, else nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs cb once when the context fires; at once, on this thread, if it already has.
  Registration OnCancel(std::function<void()> cb) const;

  // Sleeps for d or until the context fires: true when the full time passed.
  bool Wait(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void WaitDone() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Fires its context with ErrCanceled; safe from any thread and more than once.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The child's deadline is the earlier of t and the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace vq
