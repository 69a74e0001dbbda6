// The bridge the owner loop runs: bytes both ways through buffers smaller than what
// is sent, an end on either side reaching the other as a half-close, and a cut once
// both directions are over.
#include "internal/sshcore/owner_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/conn.h"

namespace vq::sshcore {
namespace {

using namespace std::chrono_literals;

// Exactly `text`, then the end of the stream.
void expectThenEnd(Conn& c, std::string_view text) {
  std::string got(text.size(), '\0');
  auto st = ReadFull(c, got.data(), got.size());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(got == text) << got.size() << " bytes differ";
  char more;
  auto n = c.Read(&more, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF)) << n.error().message();
}

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

TEST(OwnerBridge, CarriesBothWaysPassesEndsOnAndCutsWhenBothAreOver) {
  ASSERT_EQ(ssh_init(), SSH_OK);  // sets up libssh's poll on Windows
  auto [peer, tunnel] = *net::SocketPair();
  auto bridge = OwnerBridge::Start(tunnel);
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
  // The test stands in for libssh on its descriptor; the owner loop polls an event
  // of its own.
  auto libssh = net::AdoptSocket((*bridge)->TakeLibsshFd());
  const auto bound = std::chrono::steady_clock::now() + 20s;  // only a hung bridge reaches it
  peer->SetDeadline(bound);
  libssh->SetDeadline(bound);
  ssh_event event = ssh_event_new();
  ASSERT_NE(event, nullptr);
  (*bridge)->Attach(event);
  std::atomic<bool> stop{false};
  std::atomic<bool> over{false};
  std::thread owner([&, b = bridge->get()] {
    while (!stop && !b->Over()) {
      b->Turn();
      ssh_event_dopoll(event, 10);
    }
    over = b->Over();
  });

  // More than the bridge's buffers and the sockets hold, both ways at once, so that
  // both directions wait on full sockets and go on.
  const std::string up = pattern(5 * 1024 * 1024 + 7, 1);
  const std::string down = pattern(3 * 1024 * 1024 + 11, 2);
  auto sent_up = std::async(std::launch::async, [&, p = peer] {
    return p->Write(up).has_value() && p->CloseWrite().has_value();
  });
  expectThenEnd(*libssh, up);
  EXPECT_TRUE(sent_up.get());
  // Said after the peer's end: the other direction goes on.
  auto sent_down = std::async(std::launch::async, [&, l = libssh] {
    return l->Write(down).has_value() && l->CloseWrite().has_value();
  });
  expectThenEnd(*peer, down);
  EXPECT_TRUE(sent_down.get());

  // Both directions are over: the bridge cuts the connection.
  while (!over && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  stop = true;
  owner.join();
  EXPECT_TRUE(over);
  EXPECT_FALSE(tunnel->Write("x").has_value());
  (*bridge)->Detach();
  ssh_event_free(event);
}

}  // namespace
}  // namespace vq::sshcore
