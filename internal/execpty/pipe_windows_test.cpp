// Our overlapped pipe ends: a write to a peer that reads nothing gives up on its
// context, as a terminal's input must when the shell reads no input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/execpty/windows_layer.h"

namespace vq::execpty::detail {
namespace {

using namespace std::chrono_literals;

TEST(WindowsPipe, WriteUntilGivesUpOnAPeerThatReadsNothing) {
  auto pair = makePipe(/*we_read=*/false, /*inheritable=*/false);
  ASSERT_TRUE(pair) << pair.error().message();
  PipeStream ours(std::move(pair->ours));
  // pair->theirs stays open and unread: far more than the pipe's 64 KiB never fits.
  const std::string lots(1 << 20, 'x');

  struct Case {
    const char* name;
    bool cancel;  // fired from another thread; otherwise by a deadline
  } cases[] = {{"cancelled", true}, {"deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? WithCancel(Context()) : WithTimeout(Context(), 200ms);
    std::thread canceller;
    if (c.cancel) canceller = std::thread([&, stop = cancel] { stop(); });
    auto got = ours.WriteUntil(ctx, lots);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), c.cancel ? ErrCanceled : ErrDeadlineExceeded))
        << got.error().message();
  }
  // Interrupt still fails a plain write that waits.
  std::thread interrupter([&] {
    std::this_thread::yield();
    ours.Interrupt();
  });
  auto plain = ours.Write(lots);
  interrupter.join();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::Is(plain.error(), ErrClosed)) << plain.error().message();
}

}  // namespace
}  // namespace vq::execpty::detail
