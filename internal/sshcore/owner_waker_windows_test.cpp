// The owner's waker over a loopback socket pair: what libssh's poll sees of it.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <atomic>
#include <thread>

#include "internal/sshcore/channel_io.h"

namespace vq::sshcore {
namespace {

// A bound that only a lost wake-up reaches.
constexpr int kHangMs = 10000;

bool readable(const OwnerWaker& w, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(static_cast<unsigned int>(w.fd()));
  p.events = POLLIN;
  return ::WSAPoll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

std::shared_ptr<OwnerWaker> newWaker() {
  auto w = OwnerWaker::Create();
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return w ? *w : nullptr;
}

TEST(OwnerWakerWindows, WakesCoalesceAndDrainEmptiesThePoll) {
  auto w = newWaker();
  ASSERT_TRUE(w);
  EXPECT_FALSE(readable(*w, 0));
  w->Wake();
  w->Wake();
  w->Wake();
  EXPECT_TRUE(readable(*w, kHangMs));
  w->Drain();
  EXPECT_FALSE(readable(*w, 0));
  // A drain with nothing pending neither blocks nor spoils the next wake.
  w->Drain();
  w->Wake();
  EXPECT_TRUE(readable(*w, kHangMs));
  w->Drain();
  EXPECT_FALSE(readable(*w, 0));
}

// A worker posts work and wakes; the owner polls, drains, then looks for work. A
// wake swallowed by a drain leaves the flag set, so every later wake writes nothing
// and the owner's poll runs into the bound.
TEST(OwnerWakerWindows, NoWakeIsLostAcrossThreads) {
  auto w = newWaker();
  ASSERT_TRUE(w);
  constexpr int kRounds = 3000;
  std::atomic<int> posted{0};
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 1; i <= kRounds; ++i) {
      posted.store(i);
      w->Wake();
      // Most rounds go on without the owner, so wakes also land mid-drain; every
      // fourth waits until the owner has seen its work.
      if (i % 4 != 0) continue;
      while (!stop.load() && acked.load() < i) std::this_thread::yield();
      if (stop.load()) return;
    }
  });
  int seen = 0;
  bool hung = false;
  while (seen < kRounds) {
    if (!readable(*w, kHangMs)) {
      hung = true;
      break;
    }
    w->Drain();
    seen = posted.load();
    acked.store(seen);
  }
  stop.store(true);
  worker.join();
  EXPECT_FALSE(hung) << "the owner slept through posted work at " << seen;
}

}  // namespace
}  // namespace vq::sshcore
