#include "internal/base/clock.h"

namespace vq {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const Context& ctx, time_point t) override { return ctx.WaitUntil(t); }
  Timer AfterFunc(duration d, std::function<void()> fn) override {
    return vq::AfterFunc(d, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace vq
