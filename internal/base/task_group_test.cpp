#include "internal/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinsEveryTask) {
  std::atomic<int> n{0};
  {
    TaskGroup g;
    for (int i = 0; i < 50; ++i) g.Go([&] { ++n; });
  }
  EXPECT_EQ(n.load(), 50);
}

TEST(TaskGroup, TaskMayStartAnother) {
  std::atomic<int> n{0};
  TaskGroup g;
  g.Go([&] { g.Go([&] { ++n; }); });
  g.Wait();
  EXPECT_EQ(n.load(), 1);
}

TEST(WaitGroup, WaitForBoundsTheWait) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  TaskGroup g;
  g.Go([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(10s));
  wg.Wait();
}

TEST(WaitGroup, IdleFiresWhenTheCountIsBackToZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Idle(Context()).Done()) << "nothing outstanding";
  wg.Add(2);
  Context idle = wg.Idle(Context());
  wg.Done();
  EXPECT_FALSE(idle.Done());
  TaskGroup g;
  g.Go([&] { wg.Done(); });
  EXPECT_FALSE(idle.Wait(10s)) << "the last one out fires it";
  EXPECT_TRUE(wg.Idle(Context()).Done()) << "zero again";
  wg.Add(1);
  EXPECT_FALSE(wg.Idle(Context()).Done()) << "an earlier zero does not count";
  wg.Done();
}

TEST(WaitGroup, IdleFiresWithItsParent) {
  WaitGroup wg;
  wg.Add(1);
  auto [parent, cancel] = WithCancel(Context());
  Context idle = wg.Idle(parent);
  EXPECT_FALSE(idle.Done());
  cancel();
  EXPECT_TRUE(idle.Done());
  wg.Done();
}

}  // namespace
}  // namespace vq
