#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/task_group.h"
#include "internal/execpty/workers.h"

namespace vq::execpty {
namespace {

using namespace std::chrono_literals;

int threadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Workers, RunsEveryPieceAtOnceAndKeepsAtMostItsIdleBound) {
  const int before = threadCount();
  constexpr int kPieces = 3 * Workers::kMaxIdle;
  // Every piece waits until all have started: none may wait for another's thread.
  Mutex mu;
  CondVar cv;
  int started = 0;
  WaitGroup done;
  done.Add(kPieces);
  for (int i = 0; i < kPieces; ++i) {
    Workers::Shared().Go([&] {
      MutexLock lk(mu);
      ++started;
      cv.NotifyAll();
      cv.Wait(mu, [&]() VQ_REQUIRES(mu) { return started == kPieces; });
      done.Done();
    });
  }
  ASSERT_TRUE(done.WaitFor(20s));
  // The threads past the bound end once their piece is done.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (threadCount() > before + Workers::kMaxIdle && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(threadCount(), before + Workers::kMaxIdle);
}

}  // namespace
}  // namespace vq::execpty
