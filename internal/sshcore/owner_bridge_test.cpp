// The bridge the owner loop runs: bytes both ways through buffers smaller than what
// is sent, an end on either side reaching the other as a half-close, and a cut once
// both directions are over.
#include "internal/sshcore/owner_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/base/conn.h"
#include "internal/sshcore/bridge_testing.h"

namespace vq::sshcore {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

TEST(OwnerBridge, CarriesBothWaysPassesEndsOnAndCutsWhenBothAreOver) {
  auto [peer, tunnel] = *net::SocketPair();
  const auto bound = std::chrono::steady_clock::now() + 20s;  // only a hung bridge reaches it
  peer->SetDeadline(bound);
  OwnerLoop loop;
  ASSERT_NO_FATAL_FAILURE(loop.Start(tunnel, bound));
  Conn& libssh = loop.libssh();

  // More than the bridge's buffers and the sockets hold, both ways at once, so that
  // both directions wait on full sockets and go on.
  const std::string up = pattern(5 * 1024 * 1024 + 7, 1);
  const std::string down = pattern(3 * 1024 * 1024 + 11, 2);
  auto sent_up = std::async(std::launch::async, [&, p = peer] {
    return p->Write(up).has_value() && p->CloseWrite().has_value();
  });
  ExpectThenEnd(libssh, up);
  EXPECT_TRUE(sent_up.get());
  // Said after the peer's end: the other direction goes on.
  auto sent_down = std::async(std::launch::async, [&] {
    return libssh.Write(down).has_value() && libssh.CloseWrite().has_value();
  });
  ExpectThenEnd(*peer, down);
  EXPECT_TRUE(sent_down.get());

  // Both directions are over: the bridge cuts the connection.
  while (!loop.Over() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(loop.Over());
  EXPECT_FALSE(tunnel->Write("x").has_value());
}

}  // namespace
}  // namespace vq::sshcore
