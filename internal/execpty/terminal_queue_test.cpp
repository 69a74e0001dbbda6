#include <gtest/gtest.h>

#include <thread>

#include "internal/execpty/terminal.h"

namespace vq::execpty {
namespace {

TEST(SubscriberQueue, FullQueueRefusesAndCloseDrainsFirst) {
  SubscriberQueue q(3);
  for (const char* c : {"a", "b", "c"}) EXPECT_TRUE(q.Offer(c));
  EXPECT_FALSE(q.Offer("d"));  // full: nothing queued
  EXPECT_EQ(q.Pending(), 3u);
  q.Close();
  EXPECT_FALSE(q.Offer("e"));
  EXPECT_EQ(*q.Next(Context()), "a");
  EXPECT_EQ(*q.TryNext(), "b");
  EXPECT_EQ(*q.Next(Context()), "c");
  auto end = q.Next(Context());
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), ErrEOF));
}

TEST(SubscriberQueue, NextWaitsForAChunkOrTheContext) {
  SubscriberQueue q(2);
  std::thread producer([&] { EXPECT_TRUE(q.Offer("late")); });
  EXPECT_EQ(*q.Next(Context()), "late");
  producer.join();

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] { c(); });
  auto r = q.Next(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_FALSE(q.Closed());
  EXPECT_FALSE(q.WaitClosed(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace vq::execpty
