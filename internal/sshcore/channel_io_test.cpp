// The channel's queues: bounded whatever either side's pace, and the owner woken
// when there is something for it.
#include "internal/sshcore/channel_io.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // the waker is a socket there
#else
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vq::sshcore {
namespace {

constexpr std::size_t kPiece = 32 * 1024;

std::shared_ptr<OwnerWaker> newWaker() {
  auto w = OwnerWaker::Create();
  EXPECT_TRUE(w) << w.error().message();
  return w ? *w : nullptr;
}

// Whether the waker's descriptor is readable within `wait_ms`.
bool signalled(const OwnerWaker& w, int wait_ms) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(w.fd()), POLLIN, 0};
  return ::WSAPoll(&p, 1, wait_ms) > 0;
#else
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
#endif
}

// Whether the owner was woken (within `wait_ms` when it may still come), as the
// owner loop finds out: a wake while it was awake stops it before its sleep, a
// later one signals the descriptor it sleeps on.
bool woken(OwnerWaker& w, int wait_ms = 0) {
  if (!w.PrepareToSleep()) return true;
  bool ready = signalled(w, wait_ms);
  w.Awake();
  if (ready) w.Drain();
  return ready;
}

// Long enough for a thread to do what it will do; a test only waits that long when
// it fails.
constexpr int kPatienceMs = 30000;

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

TEST(OwnerWaker, SignalsOnlyASleepingOwnerAndOnceForManyWakes) {
  auto w = newWaker();
  ASSERT_TRUE(w);
  // Awake: the wakes leave the descriptor alone, and the sleep is called off.
  w->Wake();
  w->Wake();
  EXPECT_FALSE(signalled(*w, 0));
  EXPECT_FALSE(w->PrepareToSleep());
  w->Awake();
  // Nothing since: the owner may sleep, and the wakes while it does signal once.
  ASSERT_TRUE(w->PrepareToSleep());
  EXPECT_FALSE(signalled(*w, 0));
  w->Wake();
  w->Wake();
  EXPECT_TRUE(signalled(*w, kPatienceMs));
  w->Awake();
  w->Drain();
  EXPECT_FALSE(signalled(*w, 0));
  EXPECT_TRUE(w->PrepareToSleep());
  w->Awake();
}

// A worker posts work and wakes; the owner looks for work, announces its sleep and
// polls. A wake between the owner's look and its poll that neither called the
// sleep off nor signalled would leave the poll to run into the bound.
TEST(OwnerWaker, NoWakeIsLostAcrossThreads) {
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
      // Most rounds go on without the owner, so wakes also land while it is about
      // to sleep; every fourth waits until the owner has seen its work.
      if (i % 4 != 0) continue;
      while (!stop.load() && acked.load() < i) std::this_thread::yield();
      if (stop.load()) return;
    }
  });
  int seen = 0;
  bool hung = false;
  while (seen < kRounds) {
    if (posted.load() == seen && !woken(*w, kPatienceMs)) {
      hung = true;
      break;
    }
    seen = posted.load();
    acked.store(seen);
  }
  stop.store(true);
  worker.join();
  EXPECT_FALSE(hung) << "the owner slept through posted work at " << seen;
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
  limits.max_whole_in = 5 * kPiece;
  ChannelIO io(waker, limits);
  ASSERT_EQ(io.Deliver(piece(0, 2 * kPiece)), 2 * kPiece);
  io.Hold(5 * kPiece);
  (void)readExactly(io, 2 * kPiece - 1);
  EXPECT_FALSE(io.WantsInput());
  (void)readExactly(io, 1);
  EXPECT_TRUE(io.WantsInput());
  EXPECT_TRUE(woken(*waker));
  EXPECT_TRUE(io.CanTake(5 * kPiece));
  // Never more than max_whole_in at once, however empty the buffer.
  EXPECT_FALSE(io.CanTake(5 * kPiece + 1));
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

TEST(ChannelIOInput, ReadFullWaitsForTheWholeLengthAcrossPieces) {
  ChannelIO io(newWaker());
  const std::size_t len = 3 * kPiece + kPiece / 2;
  std::string got(len, '\0');
  Status read;
  std::thread reader([&] { read = ReadFull(io.Stream(), got.data(), len); });
  std::string sent;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string p = piece(i);
    ASSERT_EQ(io.Deliver(p), p.size());
    sent += p;
  }
  reader.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(got, sent.substr(0, len));
  EXPECT_EQ(readExactly(io, kPiece / 2), sent.substr(len));
}

TEST(ChannelIOInput, ReadFullTellsTheEndBeforeAndInsideTheLength) {
  struct Case {
    const char* name;
    std::size_t delivered;
    bool finish;  // the channel finishes instead of the peer's EOF
    const char* message;
  };
  const Case cases[] = {
      {"EOF before the first byte", 0, false, "EOF"},
      {"EOF inside the length", kPiece / 2, false, "unexpected EOF"},
      {"finished while waiting", kPiece / 2, true, "channel closed: use of closed connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelIO io(newWaker());
    if (c.delivered > 0) {
      ASSERT_EQ(io.Deliver(piece(0, c.delivered)), c.delivered);
    }
    std::string buf(kPiece, '\0');
    Status read;
    std::thread reader([&] { read = ReadFull(io.Stream(), buf.data(), buf.size()); });
    if (c.finish) {
      io.Finish(0);
    } else {
      io.DeliverEOF();
    }
    reader.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(ChannelIOInput, AReaderWaitingForMoreThanIsThereTakesItWhileTheOwnerHoldsTheRest) {
  // The rest comes in only once the reader has made room for it: a reader waiting
  // for the whole length first would wait for ever.
  auto waker = newWaker();
  ChannelIO::Limits limits;
  limits.max_buffered_in = 4 * kPiece;
  ChannelIO io(waker, limits);
  std::string sent = piece(0, 3 * kPiece + kPiece / 2) + piece(1, 2 * kPiece + kPiece / 2);
  ASSERT_EQ(io.Deliver(sent), 4 * kPiece);
  io.Hold(sent.size() - 4 * kPiece);
  ASSERT_EQ(readExactly(io, kPiece), sent.substr(0, kPiece));  // room for less than is held

  std::string got(sent.size() - kPiece, '\0');
  Status read;
  std::thread reader([&] { read = ReadFull(io.Stream(), got.data(), got.size()); });
  // The owner's turn: woken once the held rest fits, it takes it whole.
  bool owner_woken = woken(*waker, kPatienceMs);
  if (owner_woken && io.WantsInput()) {
    io.DeliverWhole(sent.substr(4 * kPiece));
    io.Resumed();
  } else {
    io.Abort();
  }
  reader.join();
  ASSERT_TRUE(owner_woken);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(got, sent.substr(kPiece));
}

// The owner's side of the output queue: takes the front operation in two writes.
std::string drainFront(ChannelIO& io) {
  ChannelIO::Op* op = io.Front();
  std::string out = op->bytes;
  std::size_t half = op->bytes.size() / 2;
  io.Advance(half);
  io.Advance(op->bytes.size() - half);
  io.Pop();
  return out;
}

TEST(ChannelIOOutput, TheOwnerIsWokenWhenItsQueueStopsBeingEmptyAndAtTheFinish) {
  auto waker = newWaker();
  ChannelIO io(waker);
  ASSERT_TRUE(io.Stream().Write("a"));
  EXPECT_TRUE(woken(*waker));
  // It has not emptied the queue: it comes back to it by itself.
  ASSERT_TRUE(io.Stream().Write("b"));
  ASSERT_TRUE(io.Stderr().Write("c"));
  EXPECT_FALSE(woken(*waker));
  EXPECT_EQ(drainFront(io), "a");
  EXPECT_EQ(drainFront(io), "b");
  EXPECT_EQ(drainFront(io), "c");
  EXPECT_EQ(io.Front(), nullptr);
  ASSERT_TRUE(io.Stream().WriteOwned("d"));
  EXPECT_TRUE(woken(*waker));
  io.Finish(3);
  EXPECT_TRUE(woken(*waker));
  EXPECT_EQ(drainFront(io), "d");
  ASSERT_NE(io.Front(), nullptr);
  EXPECT_EQ(io.Front()->kind, ChannelIO::Op::Kind::exit_status);
  EXPECT_EQ(io.Front()->status, 3u);
}

// Written data the owner is done with comes back to the writers, at most two
// strings of it, and none once the channel is gone.
TEST(ChannelIOOutput, WrittenStringsComeBackAsSparesTwoAtMost) {
  ChannelIO io(newWaker());
  std::vector<const char*> written;
  for (int i = 0; i < 3; ++i) {
    std::string p = piece(static_cast<std::size_t>(i));
    written.push_back(p.data());
    ASSERT_TRUE(io.Stream().WriteOwned(std::move(p)));
    ChannelIO::Op* op = io.Front();
    ASSERT_NE(op, nullptr);
    io.Advance(op->bytes.size());
    io.Pop();
  }
  std::string a = io.Stream().TakeSpare();
  std::string b = io.Stream().TakeSpare();
  EXPECT_EQ(a.size(), kPiece);
  EXPECT_EQ(a.data(), written[1]);
  EXPECT_EQ(b.data(), written[0]);
  EXPECT_TRUE(io.Stream().TakeSpare().empty());
  ASSERT_TRUE(io.Stream().WriteOwned(std::move(a)));
  io.Advance(kPiece);
  io.Pop();
  io.Abort();
  EXPECT_TRUE(io.Stream().TakeSpare().empty());
}

TEST(ChannelIOOutput, SmallWritesBehindTheFrontAreJoinedTheFrontIsLeftAlone) {
  ChannelIO io(newWaker());
  ASSERT_TRUE(io.Stream().Write("front"));
  const char* front = io.Front()->bytes.data();
  for (const char* w : {"one ", "two ", "three"}) {
    ASSERT_TRUE(io.Stream().Write(w));
  }
  ASSERT_TRUE(io.Stream().Write(std::string(64 * 1024, 'x')));  // too large to join
  ASSERT_TRUE(io.Stderr().Write("err"));
  EXPECT_EQ(io.Front()->bytes.data(), front);
  EXPECT_EQ(drainFront(io), "front");
  EXPECT_EQ(drainFront(io), "one two three");
  EXPECT_EQ(drainFront(io), std::string(64 * 1024, 'x'));
  EXPECT_EQ(io.Front()->kind, ChannelIO::Op::Kind::stderr_data);
  EXPECT_EQ(drainFront(io), "err");
  EXPECT_EQ(io.QueuedOutput(), 0u);
}

TEST(ChannelIOOutput, AWriterAheadOfTheOwnerQueuesNoMoreThanTheLimitAndOneWrite) {
  auto waker = newWaker();
  ChannelIO::Limits limits;
  limits.max_queued_out = 4 * kPiece;
  ChannelIO io(waker, limits);
  constexpr std::size_t kPieces = 64;
  std::thread writer([&] {
    for (std::size_t i = 0; i < kPieces; ++i) ASSERT_TRUE(io.Stream().WriteOwned(piece(i)));
    ASSERT_TRUE(io.Stream().CloseWrite());
  });
  // The owner lets the writer run into the limit before it starts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (io.QueuedOutput() < limits.max_queued_out) {
    if (std::chrono::steady_clock::now() >= give_up) {
      io.Abort();
      writer.join();
      FAIL() << "the writer never reached the limit: " << io.QueuedOutput() << " queued";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string got, sent;
  for (std::size_t i = 0; i < kPieces; ++i) sent += piece(i);
  std::size_t peak = 0;
  bool stalled = false;
  for (;;) {
    ChannelIO::Op* op = io.Front();
    if (op == nullptr) {
      // Emptied: the next write wakes the owner.
      if (!woken(*waker, kPatienceMs)) {
        stalled = true;
        io.Abort();
        break;
      }
      continue;
    }
    peak = std::max(peak, io.QueuedOutput());
    if (op->kind == ChannelIO::Op::Kind::eof) break;
    got += drainFront(io);
  }
  writer.join();
  EXPECT_FALSE(stalled) << "the owner was not woken for a write";
  EXPECT_EQ(got, sent);
  EXPECT_LE(peak, limits.max_queued_out + kPiece);
}

}  // namespace
}  // namespace vq::sshcore
