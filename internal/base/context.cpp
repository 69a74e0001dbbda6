#include "internal/base/context.h"

#include <map>
#include <thread>

#include "internal/base/assert.h"
#include "internal/base/mutex.h"
#include "internal/base/timer.h"

namespace vq {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  Mutex mu;
  CondVar cv;
  bool done VQ_GUARDED_BY(mu) = false;
  std::optional<Error> err VQ_GUARDED_BY(mu);
  std::optional<Context::Clock::time_point> deadline;  // fixed at creation
  std::map<std::uint64_t, std::function<void()>> callbacks VQ_GUARDED_BY(mu);
  std::uint64_t next_id VQ_GUARDED_BY(mu) = 1;
  std::uint64_t running_id VQ_GUARDED_BY(mu) = 0;
  std::thread::id running_thread VQ_GUARDED_BY(mu);

  // Links that keep this context tied to its parent and its deadline; dropped when
  // it fires so a long-lived parent does not collect dead children.
  Context::Registration parent_link VQ_GUARDED_BY(mu);
  Timer deadline_timer VQ_GUARDED_BY(mu);

  void Fire(const Error& reason) {
    Context::Registration link;
    Timer timer;
    {
      MutexLock lk(mu);
      if (done) return;
      done = true;
      err = reason;
      cv.NotifyAll();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        std::function<void()> cb = std::move(it->second);
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        callbacks.erase(it);
        mu.unlock();
        cb();
        cb = nullptr;
        mu.lock();
        running_id = 0;
        cv.NotifyAll();
      }
      link = std::move(parent_link);
      timer = deadline_timer;
    }
    timer.Stop();
    link.Reset();
  }

  // Keeps the links that fire this context, unless it has fired already.
  void Attach(Context::Registration link, Timer timer) {
    {
      MutexLock lk(mu);
      if (!done) {
        parent_link = std::move(link);
        deadline_timer = timer;
        return;
      }
    }
    timer.Stop();
  }

  // Fires when the deadline has passed but the timer has not run yet, so a
  // deadline is exact for callers that look at Err() or Done().
  void CheckDeadline() {
    if (deadline && Context::Clock::now() >= *deadline) Fire(ErrDeadlineExceeded);
  }
};

}  // namespace detail

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::uint64_t id = std::exchange(id_, 0);
  MutexLock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  if (s->running_id == id && s->running_thread != std::this_thread::get_id()) {
    s->cv.Wait(s->mu, [&]() VQ_REQUIRES(s->mu) { return s->running_id != id; });
  }
}

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  s_->CheckDeadline();
  MutexLock lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  s_->CheckDeadline();
  MutexLock lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Context::Registration Context::OnCancel(std::function<void()> cb) const {
  Registration reg;
  if (!s_) return reg;
  s_->CheckDeadline();
  {
    MutexLock lk(s_->mu);
    if (!s_->done) {
      reg.state_ = s_;
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace(reg.id_, std::move(cb));
      return reg;
    }
  }
  cb();
  return reg;
}

bool Context::Wait(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  MutexLock lk(s_->mu);
  bool fired = s_->cv.WaitUntil(s_->mu, t, [&]() VQ_REQUIRES(s_->mu) { return s_->done; });
  if (fired) return false;
  // The deadline timer may be a moment late; an expired deadline still counts as fired.
  return !(s_->deadline && Clock::now() >= *s_->deadline && t >= *s_->deadline);
}

void Context::WaitDone() const {
  if (!s_) {
    VQ_ASSERT(false && "waiting for a context that never fires");
  }
  MutexLock lk(s_->mu);
  s_->cv.Wait(s_->mu, [&]() VQ_REQUIRES(s_->mu) { return s_->done; });
}

void CancelFunc::operator()() const {
  if (s_) s_->Fire(ErrCanceled);
}

namespace {

// A child fires with its parent's reason. The parent holds only a weak link to the
// child and the child none to the parent's callbacks, so neither keeps the other alive.
std::shared_ptr<detail::ContextState> NewChild(const Context& parent,
                                               const std::shared_ptr<detail::ContextState>& ps,
                                               std::optional<Context::Clock::time_point> t) {
  auto s = std::make_shared<detail::ContextState>();
  if (ps) s->deadline = ps->deadline;
  Timer timer;
  std::weak_ptr<detail::ContextState> weak = s;
  if (t && (!s->deadline || *t < *s->deadline)) {
    s->deadline = *t;
    timer = AfterFunc(*t - Context::Clock::now(), [weak] {
      if (auto st = weak.lock()) st->Fire(ErrDeadlineExceeded);
    });
  }
  std::weak_ptr<detail::ContextState> weak_parent = ps;
  auto link = parent.OnCancel([weak, weak_parent] {
    auto child = weak.lock();
    if (!child) return;
    std::optional<Error> reason;
    if (auto p = weak_parent.lock()) {
      MutexLock lk(p->mu);
      reason = p->err;
    }
    child->Fire(reason.value_or(ErrCanceled));
  });
  s->Attach(std::move(link), timer);
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, parent.s_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t) {
  auto s = NewChild(parent, parent.s_, t);
  return {Context(s), CancelFunc(s)};
}

}  // namespace vq
