#include "internal/base/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/pump.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(SocketConn, ReadWriteEofAndHalfClose) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto [a, b] = *pair;
  ASSERT_TRUE(a->Write("hello").has_value());
  ASSERT_TRUE(a->CloseWrite().has_value());
  char buf[16];
  std::string got;
  for (;;) {
    auto n = b->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), ErrEOF));
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(b->Write("back").has_value());
  auto n = a->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "back");
}

TEST(SocketConn, DeadlineEndsABlockedRead) {
  auto [a, b] = *net::SocketPair();
  a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  char buf[4];
  auto n = a->Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), ErrorKind::timeout);
}

TEST(SocketConn, ForceCloseWakesBlockedReaderAndWriter) {
  auto [a, b] = *net::SocketPair();
  Status write_result, read_result;
  std::thread writer([&, a = a] {
    std::string big(1 << 20, 'x');
    for (;;) {
      auto s = a->Write(big);
      if (!s) {
        write_result = s;
        return;
      }
    }
  });
  std::thread reader([&, a = a] {
    char buf[1];
    auto n = a->Read(buf, 1);
    if (!n) read_result = n.error();
  });
  std::this_thread::sleep_for(20ms);  // let both block; the outcome does not depend on it
  a->ForceClose();
  a->ForceClose();
  writer.join();
  reader.join();
  EXPECT_FALSE(write_result.has_value());
  EXPECT_FALSE(read_result.has_value());
}

// Everything `c` sends until its end of stream.
std::string ReadToEnd(Conn& c) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), ErrEOF)) << n.error().message();
      return got;
    }
    got.append(buf, *n);
  }
}

// client <-> [near | Splice | far] <-> server
struct Spliced {
  std::shared_ptr<Conn> client, near, far, server;
  std::future<void> done;
  Spliced() {
    std::tie(client, near) = *net::SocketPair();
    std::tie(far, server) = *net::SocketPair();
    done = std::async(std::launch::async, [this] { net::Splice(*near, *far, 7); });
  }
};

TEST(Splice, AnEndIsPassedOnAndTheOtherDirectionGoesOn) {
  Spliced s;
  const std::string request(1 << 20, 'q');  // more than the sockets hold at once
  auto sent = std::async(std::launch::async, [&] {
    return s.client->Write(request).has_value() && s.client->CloseWrite().has_value();
  });
  EXPECT_EQ(ReadToEnd(*s.server), request);
  EXPECT_TRUE(sent.get());
  // The server answers after it has seen the client's end.
  ASSERT_TRUE(s.server->Write("answer"));
  ASSERT_TRUE(s.server->CloseWrite());
  EXPECT_EQ(ReadToEnd(*s.client), "answer");
  EXPECT_EQ(s.done.wait_for(10s), std::future_status::ready);
}

TEST(Splice, AFailureEndsBothDirectionsAtOnce) {
  Spliced s;
  ASSERT_TRUE(s.client->Write("x"));
  char c;
  ASSERT_TRUE(s.server->Read(&c, 1));
  s.near->ForceClose();  // the pumps' reads and writes on it fail from now on
  EXPECT_EQ(s.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ReadToEnd(*s.server), "");
}

}  // namespace
}  // namespace vq
