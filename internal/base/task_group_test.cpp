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

}  // namespace
}  // namespace vq
