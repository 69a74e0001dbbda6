// The pool of connections both engines' stores keep: connections handed to one call
// at a time; more are opened while every one is busy, up to a bound, after which a
// call waits for one to come back. What an engine adds is how a connection opens and
// whether one still serves. Internal to this module.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace vq::relay::store {

template <typename Conn>
class ConnPool {
 public:
  struct Engine {
    // Opens one more connection.
    std::function<Result<std::unique_ptr<Conn>>()> open;
    // Whether a free connection still serves, asked as a call takes it and as it
    // comes back; one that does not is closed and its place freed for a new one.
    // Empty: always.
    std::function<bool(Conn&)> usable_when_taken;
    std::function<bool(Conn&)> usable_when_returned;
  };

  ConnPool(int max_conns, Engine engine, std::unique_ptr<Conn> first)
      : max_conns_(max_conns), engine_(std::move(engine)) {
    free_.push_back(std::move(first));
    opened_ = 1;
  }

  class Lease {
   public:
    Lease(ConnPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->giveBack(std::move(conn_));
    }
    Conn& operator*() const { return *conn_; }

   private:
    ConnPool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  Result<Lease> Take() VQ_EXCLUDES(mu_) {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        MutexLock lock(mu_);
        cv_.Wait(mu_, [this]() VQ_REQUIRES(mu_) { return !free_.empty() || opened_ < max_conns_; });
        if (free_.empty()) {
          ++opened_;
          break;
        }
        c = std::move(free_.back());
        free_.pop_back();
      }
      if (!engine_.usable_when_taken || engine_.usable_when_taken(*c)) {
        return Lease(this, std::move(c));
      }
      drop(std::move(c));
    }
    auto c = engine_.open();
    if (!c) {
      MutexLock lock(mu_);
      --opened_;
      cv_.NotifyOne();
      return c.error();
    }
    return Lease(this, std::move(*c));
  }

 private:
  void giveBack(std::unique_ptr<Conn> c) VQ_EXCLUDES(mu_) {
    if (engine_.usable_when_returned && !engine_.usable_when_returned(*c)) {
      drop(std::move(c));
      return;
    }
    MutexLock lock(mu_);
    free_.push_back(std::move(c));
    cv_.NotifyOne();
  }
  void drop(std::unique_ptr<Conn> c) VQ_EXCLUDES(mu_) {
    c.reset();
    MutexLock lock(mu_);
    --opened_;
    cv_.NotifyOne();
  }

  const int max_conns_;
  const Engine engine_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Conn>> free_ VQ_GUARDED_BY(mu_);
  int opened_ VQ_GUARDED_BY(mu_) = 0;
};

}  // namespace vq::relay::store
