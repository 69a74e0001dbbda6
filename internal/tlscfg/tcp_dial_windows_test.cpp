// DialTCP over Winsock against listeners of the test's own.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "internal/base/conn.h"
#include "internal/base/conn_socket.h"
#include "internal/tlscfg/tcp_dial.h"

namespace vq::tlscfg {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  int port = 0;
  Listener() {
    net::StartSockets();
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(::listen(s, 4), 0);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    s = INVALID_SOCKET;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

int IntOption(int fd, int level, int name) {
  DWORD v = 0;
  int len = sizeof v;
  ::getsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(&v), &len);
  return static_cast<int>(v);
}

TEST(WinDialTCP, ConnectsWithItsOptionsAndCarriesBytes) {
  Listener l;
  auto fd = DialTCP(Context(), l.Address(), 15s);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_NE(IntOption(*fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(*fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  SOCKET accepted = ::accept(l.s, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  auto client = net::AdoptSocket(*fd);
  auto server = net::AdoptSocket(static_cast<int>(accepted));
  ASSERT_TRUE(client->Write("ping").has_value());
  char buf[8];
  ASSERT_TRUE(ReadFull(*server, buf, 4).has_value());
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(WinDialTCP, FailuresCarryTheirKinds) {
  Listener gone;
  std::string refused_at = gone.Address();
  gone.Close();
  auto [canceled, cancel] = WithCancel(Context());
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    std::string address;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"refused", Context(), refused_at, ErrorKind::refused},
      {"unknown host", Context(), "no-such-host.invalid:443", ErrorKind::no_such_host},
      {"canceled", canceled, "127.0.0.1:1", ErrorKind::canceled},
  };
  for (const Case& c : cases) {
    auto fd = DialTCP(c.ctx, c.address, 15s);
    ASSERT_FALSE(fd.has_value()) << c.name;
    EXPECT_TRUE(errors::HasKind(fd.error(), c.kind)) << c.name << ": " << fd.error().message();
  }
}

}  // namespace
}  // namespace vq::tlscfg
