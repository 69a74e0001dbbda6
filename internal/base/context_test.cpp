#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/deadline.h"
#include "internal/base/timer.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFiresChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(errors::Is(*child.Err(), ErrCanceled));
  // Registering on a fired context runs the callback at once.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineTellsExceededFromCanceled) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(ctx.Wait(10s));  // woken by the deadline, not after 10 s
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->kind(), ErrorKind::timeout);
  // A child inherits the earlier deadline and its reason.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(errors::Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  {
    auto reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, WaitReturnsTrueWhenTheTimePasses) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(ctx.Wait(1ms));
  std::thread t([c = cancel] { c(); });
  ctx.WaitDone();
  t.join();
  EXPECT_FALSE(ctx.Wait(10s));
}

// Every wait of the code turns its deadline into a time-out here: one that ended
// early would spin on a deadline not yet reached, and one past INT_MAX would wrap
// into a negative, endless wait.
TEST(Deadline, PollTimeoutRoundsUpStopsAtZeroAndStepsFarDeadlines) {
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    Deadline deadline;
    int want;
  } cases[] = {
      {"no deadline waits without end", std::nullopt, -1},
      {"passed", now - 5ms, 0},
      {"exactly now", now, 0},
      {"under a millisecond rounds up", now + 1us, 1},
      {"a part millisecond rounds up", now + 2500us, 3},
      {"whole milliseconds stay", now + 35s, 35000},
      {"far deadlines wait one step", now + std::chrono::hours(24 * 365),
       static_cast<int>(kMaxPollStep.count())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollTimeoutMs(c.deadline, now), c.want) << c.name;
  }
}

TEST(Timer, StopBeforeFiringAndAfter) {
  std::atomic<int> fired{0};
  Timer t = AfterFunc(1h, [&] { ++fired; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  auto [ctx, cancel] = WithCancel(Context());
  Timer quick = AfterFunc(1ms, [&, c = cancel] {
    ++fired;
    c();
  });
  ctx.WaitDone();
  EXPECT_FALSE(quick.Stop());
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace vq
