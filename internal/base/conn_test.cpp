#include "internal/base/conn.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace vq
