// A node behind a proxy: the PROXY protocol header read off a connection from the
// proxy before anything else (TLS or HTTP) is, under a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "internal/base/result.h"

namespace vq::relay {

// Reads exactly the header's bytes, so that what follows stays in the socket for
// the TLS or HTTP reader. The client's address (empty for the proxy's own LOCAL
// connections); an error for anything else, or when `limit` passes first.
boost::asio::awaitable<Result<std::string>> ReadProxyHeader(boost::asio::ip::tcp::socket& socket,
                                                            std::chrono::milliseconds limit);

}  // namespace vq::relay
