// The channel's inbound buffer: bounded whatever the reader's pace.
#include "internal/sshcore/channel_io.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // the waker is a socket there
#else
#include <poll.h>
#endif

#include <string>

namespace vq::sshcore {
namespace {

constexpr std::size_t kPiece = 32 * 1024;

std::shared_ptr<OwnerWaker> newWaker() {
  auto w = OwnerWaker::Create();
  EXPECT_TRUE(w) << w.error().message();
  return w ? *w : nullptr;
}

bool woken(OwnerWaker& w) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(w.fd()), POLLIN, 0};
  bool ready = ::WSAPoll(&p, 1, 0) > 0;
#else
  pollfd p{w.fd(), POLLIN, 0};
  bool ready = ::poll(&p, 1, 0) > 0;
#endif
  if (ready) w.Drain();
  return ready;
}

// Piece `i` of a stream whose every byte says where it is.
std::string piece(std::size_t i, std::size_t len = kPiece) {
  std::string s(len, '\0');
  for (std::size_t k = 0; k < len; ++k) s[k] = static_cast<char>((i * len + k) % 251);
  return s;
}

std::string readExactly(ChannelIO& io, std::size_t len) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    auto n = io.Stream().Read(out.data() + got, len - got);
    EXPECT_TRUE(n);
    if (!n) break;
    got += *n;
  }
  return out;
}

TEST(ChannelIOInput, AReaderAlwaysOnePieceBehindKeepsOnlyWhatWaits) {
  ChannelIO io(newWaker());
  constexpr std::size_t kTotal = std::size_t{256} << 20;
  std::size_t peak_held = 0, peak_allocated = 0;
  std::size_t read_pieces = 0;
  for (std::size_t i = 0; i < kTotal / kPiece; ++i) {
    std::string p = piece(i);
    ASSERT_EQ(io.Deliver(p), p.size()) << "piece " << i;
    auto in = io.Input();
    peak_held = std::max(peak_held, in.held);
    peak_allocated = std::max(peak_allocated, in.allocated);
    // Everything but the newest piece is read back, in order.
    if (i > 0) {
      ASSERT_EQ(readExactly(io, kPiece), piece(read_pieces)) << "piece " << read_pieces;
      ++read_pieces;
    }
  }
  EXPECT_EQ(peak_held, 2 * kPiece);
  EXPECT_LE(peak_allocated, 4 * kPiece);
}

TEST(ChannelIOInput, TakesWhatFitsThenWakesTheOwnerOnceTheHeldRestFits) {
  auto waker = newWaker();
  ChannelIO::Limits limits;
  limits.max_buffered_in = 4 * kPiece;
  ChannelIO io(waker, limits);

  // Three and a half pieces fit; the rest of the fourth is left with the owner.
  ASSERT_EQ(io.Deliver(piece(0, 3 * kPiece + kPiece / 2)), 3 * kPiece + kPiece / 2);
  std::string more = piece(7);
  EXPECT_EQ(io.Deliver(more), kPiece / 2);
  EXPECT_EQ(io.Deliver(more), 0u);
  EXPECT_EQ(io.Input().held, 4 * kPiece);
  io.Hold(kPiece / 2 + 2 * kPiece);  // what libssh would still hold
  EXPECT_FALSE(io.WantsInput());
  EXPECT_FALSE(io.CanTake(1));

  // One piece read: not yet room for what is held, and the owner sleeps on.
  (void)readExactly(io, kPiece);
  EXPECT_FALSE(io.WantsInput());
  EXPECT_FALSE(woken(*waker));
  (void)readExactly(io, 2 * kPiece);
  EXPECT_TRUE(io.WantsInput());
  EXPECT_TRUE(woken(*waker));
  io.DeliverWhole(std::string(kPiece / 2 + 2 * kPiece, 'x'));
  io.Resumed();
  EXPECT_FALSE(io.WantsInput());
  EXPECT_EQ(io.Input().held, 3 * kPiece + kPiece / 2);
}

TEST(ChannelIOInput, AHoldLargerThanTheLimitIsTakenOnceTheReaderHasEverything) {
  auto waker = newWaker();
  ChannelIO::Limits limits;
  limits.max_buffered_in = 2 * kPiece;
  ChannelIO io(waker, limits);
  ASSERT_EQ(io.Deliver(piece(0, 2 * kPiece)), 2 * kPiece);
  io.Hold(5 * kPiece);
  (void)readExactly(io, 2 * kPiece - 1);
  EXPECT_FALSE(io.WantsInput());
  (void)readExactly(io, 1);
  EXPECT_TRUE(io.WantsInput());
  EXPECT_TRUE(woken(*waker));
  EXPECT_TRUE(io.CanTake(5 * kPiece));
}

TEST(ChannelIOInput, AFinishedChannelDropsItsInput) {
  ChannelIO io(newWaker());
  ASSERT_EQ(io.Deliver(piece(0)), kPiece);
  io.Finish(0);
  EXPECT_EQ(io.Input().held, 0u);
  EXPECT_EQ(io.Input().allocated, 0u);
  EXPECT_EQ(io.Deliver(piece(1)), kPiece);  // taken and dropped
  EXPECT_EQ(io.Input().held, 0u);
  char c;
  EXPECT_FALSE(io.Stream().Read(&c, 1));
}

}  // namespace
}  // namespace vq::sshcore
