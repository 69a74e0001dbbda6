#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
