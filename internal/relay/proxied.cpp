#include "internal/relay/proxied.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/relay/proxy_header.h"

namespace vq::relay {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> ReadProxyHeader(asio::ip::tcp::socket& socket,
                                                     std::chrono::milliseconds limit) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  int fd = socket.native_handle();
  // The descriptor outlives the timer: the caller's socket holds it.
  timer.async_wait([fd](boost::system::error_code ec) {
    if (!ec) ::shutdown(fd, SHUT_RDWR);
  });
  std::string buf(kProxyHeaderFixed, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf), kTuple);
  if (ec) co_return Error("PROXY header: " + ec.message());
  ProxyHeader h = ParseProxyHeader(buf);
  if (h.state == ProxyHeader::State::more) {
    buf.resize(h.length);
    auto [ec2, n2] = co_await asio::async_read(
        socket, asio::buffer(buf.data() + kProxyHeaderFixed, h.length - kProxyHeaderFixed), kTuple);
    if (ec2) co_return Error("PROXY header: " + ec2.message());
    h = ParseProxyHeader(buf);
  }
  timer.cancel();
  if (h.state != ProxyHeader::State::done) co_return Error("not a PROXY protocol v2 header");
  co_return std::move(h.source);
}

}  // namespace vq::relay
