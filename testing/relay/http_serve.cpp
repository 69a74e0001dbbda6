#include "testing/relay/http_serve.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>

#include "internal/httpc/beast_stream.h"
#include "internal/httpc/response_reader.h"

namespace vq::testrelay {

namespace http = boost::beast::http;

std::string Request::Header(std::string_view name) const {
  return httpc::HeaderValue(headers, name);
}

bool ServeRequests(Conn& conn, const RequestLimits& limits,
                   const std::function<Next(Request&)>& handle,
                   const std::function<void()>& unreadable) {
  httpc::ConnStream stream(conn);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.body);
    parser.header_limit(static_cast<std::uint32_t>(limits.head));
    boost::system::error_code ec;
    if (limits.idle) conn.SetReadDeadline(std::chrono::steady_clock::now() + *limits.idle);
    http::read(stream, buffer, parser, ec);
    if (limits.idle) conn.SetReadDeadline(std::nullopt);
    if (ec) {
      if (unreadable && ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
          ec != boost::asio::error::connection_aborted) {
        unreadable();
      }
      return false;
    }
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = msg.body();
    req.keep_alive = msg.keep_alive();
    auto rest = buffer.data();
    req.leftover.assign(static_cast<const char*>(rest.data()), rest.size());
    switch (handle(req)) {
      case Next::handed_over:
        return true;
      case Next::close:
        return false;
      case Next::keep:
        // Bytes behind the request stay in the buffer: they begin the next one.
        if (!req.keep_alive) return false;
        break;
    }
  }
}

std::string ReasonOf(int status) {
  return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

std::string Head(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

std::string EventStreamHead() {
  return Head(200, {{"Content-Type", "text/event-stream"},
                    {"Cache-Control", "no-cache"},
                    {"Transfer-Encoding", "chunked"}}) +
         "\r\n";
}

std::string Chunk(std::string_view data) {
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", data.size());
  return std::string(len) + std::string(data) + "\r\n";
}

}  // namespace vq::testrelay
