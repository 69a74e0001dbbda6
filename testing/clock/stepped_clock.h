// A vq::Clock that stands still until the test moves it: a wait of 45 s on it ends
// when the test has advanced it by 45 s, at once in real time, and a test reads the
// waits it asks for instead of measuring them.
//
//   auto clock = std::make_shared<testing::SteppedClock>();
//   options.clock = clock;
//   ...
//   auto wait = clock->NextWait();     // what the code under test waits for now
//   ASSERT_TRUE(wait);
//   EXPECT_EQ(*wait, 500ms);
//   clock->Advance(*wait);             // and that wait ends
//
// Every call may come from any thread. Advance runs the timers that fall due on the
// caller's thread, so what they do has happened when it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace vq::testing {

class SteppedClock final : public Clock {
 public:
  // Starts at the steady clock's present, so that its times compare with real ones.
  SteppedClock();

  time_point Now() override;
  bool WaitUntil(const Context& ctx, time_point t) override;
  Timer AfterFunc(duration d, std::function<void()> fn) override;

  // Moves the time on by d: runs every timer that falls due, in the order of their
  // times, and wakes every wait whose time has come.
  void Advance(duration d);

  // The time left of the soonest wait blocked on this clock for less than `under`,
  // once there is one whose time has not come, within `bound` of real time; nothing
  // when none came. `under` leaves out the long waits beside the one a test follows
  // (a session's expiry beside its reconnect waits).
  std::optional<duration> NextWait(duration under = std::chrono::hours(1),
                                   std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The time left of every timer armed and not yet due, soonest first (stopped timers
  // count until their time passes, as they would on the timer thread).
  std::vector<duration> Timers();

 private:
  struct Armed {
    std::function<bool()> fire;
  };

  Mutex mu_;
  CondVar cv_;
  time_point now_ VQ_GUARDED_BY(mu_);
  std::multimap<time_point, std::uint64_t> waits_ VQ_GUARDED_BY(mu_);
  std::uint64_t next_wait_ VQ_GUARDED_BY(mu_) = 0;
  std::multimap<time_point, Armed> timers_ VQ_GUARDED_BY(mu_);
};

}  // namespace vq::testing
