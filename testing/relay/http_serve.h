// The server side of HTTP/1.1 of the tests' scriptable relay: reading one request
// after another from a connection, and the pieces replies are made of.
//
//   bool handed_over = ServeRequests(*conn, {}, [&](Request& req) {
//     if (!conn->Write(Head(200, {{"Content-Length", "2"}}) + "\r\n{}")) return Next::close;
//     return Next::keep;
//   });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"

namespace vq::testrelay {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // what follows "?", undecoded
  Headers headers;    // as sent, in order
  std::string body;
  bool keep_alive = true;
  // Bytes read behind the request's head and body: what an upgraded connection sent
  // first.
  std::string leftover;

  // The first value of a header (any letter case), or empty.
  std::string Header(std::string_view name) const;
};

struct RequestLimits {
  std::size_t body = 1 << 20;
  std::size_t head = 8192;
  // How long a connection may wait for its next request; none: without a limit.
  std::optional<std::chrono::steady_clock::duration> idle;
};

// What a handler did with a request: the connection serves the next one, is done, or
// now belongs to the handler (an upgraded tunnel).
enum class Next { keep, close, handed_over };

// Serves the requests of one connection in order until the handler says otherwise,
// a request does not keep the connection alive, or the connection ends. A request
// that cannot be read for another reason than the peer's going away (bad framing,
// limits, an idle connection's deadline) is passed to `unreadable` when one is
// given, before the loop ends. True when the handler took the connection over.
bool ServeRequests(Conn& conn, const RequestLimits& limits,
                   const std::function<Next(Request&)>& handle,
                   const std::function<void()>& unreadable = nullptr);

// The standard reason phrase of a status code ("Not Found").
std::string ReasonOf(int status);
// The status line and header lines of a reply; the blank line that ends the head is
// the caller's.
std::string Head(int status, const Headers& headers);
// The whole head of an event stream's reply, whose body is chunked.
std::string EventStreamHead();
// One chunk of a chunked body, and the last chunk that ends the body.
std::string Chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace vq::testrelay
