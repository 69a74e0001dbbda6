// The client side of the relay's HTTP API for the relay benchmarks, on Boost.Asio
// coroutines: many connections on one thread, as a load client needs. TLS 1.3 with
// AES-256-GCM only (so every benchmark leg uses the same cipher), the leaf checked
// against the relay's pin.
//
//   asio::io_context io;
//   auto tls = relaybench::TlsClient::Make("127.0.0.1", "8443", pin);
//   asio::co_spawn(io, [&]() -> asio::awaitable<void> {
//     auto s = co_await tls->Connect(io.get_executor(), 10s);
//     std::string buf;
//     auto r = co_await relaybench::Exchange(**s, relaybench::Post("/v1/host/claim", "", body),
//                                            buf, 10s);
//   }, asio::detached);
//   io.run();
//
// Everything here is single-threaded: a stream and its buffer belong to the
// coroutine that uses them.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::relaybench {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

// The one cipher suite every leg of the benchmarks offers and accepts.
inline constexpr const char* kCipherSuite = "TLS_AES_256_GCM_SHA384";

class TlsClient {
 public:
  // `pin`: lower-case hex SHA-256 of the leaf's DER; empty accepts any leaf.
  static Result<std::shared_ptr<TlsClient>> Make(std::string host, std::string port,
                                                 std::string pin);
  // TCP connect and TLS handshake, both within `limit`; from the local address
  // `source` when one is given (e.g. one of loopback's many, 127.1.2.3).
  asio::awaitable<Result<std::unique_ptr<TlsStream>>> Connect(asio::any_io_executor ex,
                                                              Clock::duration limit,
                                                              std::string source = "");

 private:
  TlsClient(std::string host, std::string port, std::string pin);
  std::string host_, port_, pin_;
  ssl::context ctx_;
};

// "https://HOST:PORT" -> host and port.
Result<std::pair<std::string, std::string>> SplitURL(std::string_view url);

// Request texts (HTTP/1.1, keep-alive).
std::string Post(std::string_view target, std::string_view bearer, std::string_view body);
std::string Get(std::string_view target, std::string_view bearer);
// A GET asking for the relay's tunnel upgrade.
std::string Upgrade(std::string_view target, std::string_view bearer);

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // Content-Length bodies only
};

// Reads one response head from `s` (bytes already read in `buf` first); what
// follows the head stays in `buf`.
asio::awaitable<Result<Response>> ReadHead(TlsStream& s, std::string& buf, Clock::duration limit);
// Writes `request` and reads the response: its head and, unless it is a 101 or a
// chunked body, its Content-Length body.
asio::awaitable<Result<Response>> Exchange(TlsStream& s, std::string_view request, std::string& buf,
                                           Clock::duration limit);

// One read of at most `b`'s size, failed (the socket closed) after `limit`.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(TlsStream& s,
                                                                             asio::mutable_buffer b,
                                                                             Clock::duration limit);

// Takes a chunked event-stream body apart, bytes in, events out.
class EventReader {
 public:
  struct Event {
    std::string name;
    std::string data;
  };
  // Appends `bytes`; false once the body is malformed.
  bool Feed(std::string_view bytes);
  // The next whole event, or false.
  bool Next(Event* out);
  // The body's last chunk arrived.
  bool Ended() const { return ended_; }

 private:
  std::string raw_;     // chunked body not yet decoded
  std::string events_;  // decoded text not yet split into events
  std::size_t chunk_left_ = 0;
  bool in_chunk_ = false;
  bool ended_ = false;
};

}  // namespace vq::relaybench
