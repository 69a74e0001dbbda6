// The Winsock connection: the behaviours of conn_test.cpp, plus what the shared
// network-event object of a socket makes delicate: a reader and a writer blocked at
// once, and a deadline changed under a blocked call.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/conn.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

// A bound that only a hung call reaches.
constexpr auto kHang = 20s;

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pair() {
  auto pair = net::SocketPair();
  EXPECT_TRUE(pair.has_value()) << pair.error().message();
  return *pair;
}

// Runs fn on a thread and waits for it with a bound; on a hang, `unblock` ends it so
// the test fails instead of waiting for ever.
template <typename Fn>
auto RunBounded(Fn fn, const std::function<void()>& unblock) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto done = task.get_future();
  std::thread t(std::move(task));
  bool finished = done.wait_for(kHang) == std::future_status::ready;
  if (!finished) unblock();
  t.join();
  EXPECT_TRUE(finished) << "the call did not end";
  return done.get();
}

TEST(WinSocketConn, ReadWriteEofAndHalfClose) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a->Write("hello").has_value());
  ASSERT_TRUE(a->CloseWrite().has_value());
  char buf[16];
  std::string got;
  for (;;) {
    auto n = b->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), ErrEOF)) << n.error().message();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  // Half-closed: the other direction still carries data.
  ASSERT_TRUE(b->Write("back").has_value());
  auto n = a->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "back");
}

TEST(WinSocketConn, DeadlinesEndBlockedReadAndWrite) {
  auto [a, b] = Pair();
  a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  char buf[4];
  auto n = a->Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), ErrorKind::timeout);

  // Nobody reads b: the write fills both buffers and then waits.
  a->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  Status st = a->Write(std::string(64 << 20, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::timeout);
}

TEST(WinSocketConn, ShortenedDeadlineEndsABlockedRead) {
  auto [a, b] = Pair();
  a->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  std::promise<void> started;
  auto reader = [&, a = a]() -> Result<std::size_t> {
    started.set_value();
    char buf[4];
    return a->Read(buf, sizeof buf);
  };
  std::thread shorten([&, a = a] {
    started.get_future().wait();
    std::this_thread::sleep_for(20ms);  // let the read block; the outcome does not depend on it
    a->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
  });
  auto n = RunBounded(reader, [a = a] { a->ForceClose(); });
  shorten.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), ErrorKind::timeout) << n.error().message();
}

TEST(WinSocketConn, ForceCloseWakesBlockedReaderAndWriter) {
  auto [a, b] = Pair();
  std::promise<Status> write_result;
  std::promise<Status> read_result;
  std::thread writer([&, a = a] {
    std::string big(1 << 20, 'x');
    for (;;) {
      auto s = a->Write(big);
      if (!s) {
        write_result.set_value(s);
        return;
      }
    }
  });
  std::thread reader([&, a = a] {
    char buf[1];
    auto n = a->Read(buf, 1);
    read_result.set_value(n ? Ok() : Status(n.error()));
  });
  std::this_thread::sleep_for(20ms);  // let both block; the outcome does not depend on it
  std::thread closer([a = a] { a->ForceClose(); });
  closer.join();
  a->ForceClose();
  auto w = write_result.get_future();
  auto r = read_result.get_future();
  bool ended = w.wait_for(kHang) == std::future_status::ready &&
               r.wait_for(kHang) == std::future_status::ready;
  if (!ended) b->ForceClose();  // the write may still be waiting for the peer
  writer.join();
  reader.join();
  ASSERT_TRUE(ended);
  Status ws = w.get();
  Status rs = r.get();
  ASSERT_FALSE(ws.has_value());
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(ws.error().message(), ClosedConnError().message());
  EXPECT_EQ(rs.error().message(), ClosedConnError().message());
}

// Both ends read and write at once, so every socket has a reader and a writer
// waiting on its one event object: a readiness event taken by the wrong waiter
// would leave the other blocked for good.
TEST(WinSocketConn, ReaderAndWriterBlockedAtOnceBothFinish) {
  auto [a, b] = Pair();
  constexpr std::size_t kBytes = 8 << 20;
  auto pump = [&](std::shared_ptr<Conn> c) {
    std::thread w([c] {
      std::string chunk(64 << 10, 'y');
      for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
        if (!c->Write(chunk)) return;
      }
    });
    std::size_t got = 0;
    std::vector<char> buf(32 << 10);
    while (got < kBytes) {
      auto n = c->Read(buf.data(), buf.size());
      if (!n) break;
      got += *n;
    }
    w.join();
    return got;
  };
  auto unblock = [a = a, b = b] {
    a->ForceClose();
    b->ForceClose();
  };
  std::thread other([&, b = b] { EXPECT_EQ(pump(b), kBytes); });
  EXPECT_EQ(RunBounded([&, a = a] { return pump(a); }, unblock), kBytes);
  auto joined = std::async(std::launch::async, [&] { other.join(); });
  if (joined.wait_for(kHang) != std::future_status::ready) {
    unblock();
    ADD_FAILURE() << "the other end did not finish";
  }
}

}  // namespace
}  // namespace vq
