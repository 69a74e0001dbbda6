// Console control events stand for SIGINT and SIGTERM on Windows: a Ctrl-C sent to
// our console must reach the watch's callback.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/hostui/platform.h"

namespace vq::hostui {
namespace {

TEST(WindowsSignalWatch, CtrlCReachesTheCallbackUntilTheWatchEnds) {
  std::atomic<int> calls{0};
  {
    auto watch = SignalWatch::Start([&] { ++calls; });
    ASSERT_TRUE(watch.has_value()) << watch.error().message();
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls.load(), 1);
  }
  // With the watch gone the default handling is back; starting a new one works again.
  auto again = SignalWatch::Start([&] { ++calls; });
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace vq::hostui
