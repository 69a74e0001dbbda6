// The bridge between a connection and libssh's descriptor: an end on either side
// reaches the other as a half-close while the other direction goes on, and the
// bridge cuts itself once both have ended.
#include "internal/sshcore/conn_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/conn.h"
#include "internal/sshcore/bridge_testing.h"

namespace vq::sshcore {
namespace {

using namespace std::chrono_literals;

TEST(ConnBridge, EndsTravelAsHalfClosesAndBothEndsCut) {
  auto [peer, tunnel] = *net::SocketPair();
  auto bridge = ConnBridge::Start(tunnel);
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
  // The test stands in for libssh on its descriptor.
  auto libssh = net::AdoptSocket((*bridge)->TakeLibsshFd());
  const auto bound = std::chrono::steady_clock::now() + 20s;  // only a hung pump reaches it
  peer->SetDeadline(bound);
  libssh->SetDeadline(bound);

  ASSERT_TRUE(peer->Write("request"));
  ASSERT_TRUE(peer->CloseWrite());
  ExpectThenEnd(*libssh, "request");
  ASSERT_TRUE(libssh->Write("goodbye"));  // said after the peer's end
  ASSERT_TRUE(libssh->CloseWrite());
  ExpectThenEnd(*peer, "goodbye");
  // Both directions are over: the bridge cuts the connection, which a write then
  // finds, soon after the half-close the peer saw.
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < bound) {
    cut = !tunnel->Write("x").has_value();
    if (!cut) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace vq::sshcore
