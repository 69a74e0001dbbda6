// The bridge over Windows' loopback socket pair: bytes both ways between the
// connection and libssh's descriptor, and a cut that the connection's peer sees.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "internal/base/conn.h"
#include "internal/sshcore/conn_bridge.h"

namespace vq::sshcore {
namespace {

using namespace std::chrono_literals;

// A bound that only a hung pump reaches.
constexpr auto kHang = 20s;

std::string readSome(ByteStream& c, std::size_t n) {
  std::string got(n, '\0');
  auto r = ReadFull(c, got.data(), n);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return got;
}

TEST(ConnBridgeWindows, CarriesBothWaysAndACutReachesThePeer) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  auto [peer, tunnel] = *pair;
  auto bridge = ConnBridge::Start(tunnel);
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
  // The test stands in for libssh on its descriptor.
  auto libssh = net::AdoptSocket((*bridge)->TakeLibsshFd());
  auto bound = std::chrono::steady_clock::now() + kHang;
  peer->SetDeadline(bound);
  libssh->SetDeadline(bound);

  // More than one pump turn and the socket buffers, so the pumps must keep turning.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  auto wrote = std::async(std::launch::async, [&, peer = peer] { return peer->Write(big); });
  EXPECT_EQ(readSome(*libssh, big.size()), big);
  EXPECT_TRUE(wrote.get().has_value());
  ASSERT_TRUE(libssh->Write("from libssh").has_value());
  EXPECT_EQ(readSome(*peer, 11), "from libssh");

  (*bridge)->Cut();
  char c;
  auto r = peer->Read(&c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().kind(), ErrorKind::timeout) << r.error().message();
}

}  // namespace
}  // namespace vq::sshcore
