#include "internal/relay/http.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdio>

namespace vq::relay {
namespace http = boost::beast::http;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string HttpRequest::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

std::string HttpRequest::Bearer() const {
  std::string a = Header("authorization");
  if (a.size() > 7 && lower(a.substr(0, 7)) == "bearer ") return a.substr(7);
  return "";
}

struct RequestReader::Impl {
  http::request_parser<http::string_body> parser;
};

RequestReader::RequestReader(HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(limits.head));
  impl_->parser.body_limit(limits.body);
  impl_->parser.eager(true);
}

RequestReader::~RequestReader() = default;

bool RequestReader::HeadDone() const { return impl_->parser.is_header_done(); }

RequestReader::State RequestReader::Feed(std::string_view bytes) {
  if (state_ != State::more) return state_;
  pending_.append(bytes);
  while (!pending_.empty() && !impl_->parser.is_done()) {
    boost::beast::error_code ec;
    std::size_t used = impl_->parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
    pending_.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit || ec == http::error::body_limit ||
        ec == http::error::buffer_overflow) {
      return state_ = State::too_large;
    }
    if (ec) return state_ = State::bad;
    if (used == 0) break;
  }
  if (impl_->parser.is_done()) state_ = State::done;
  return state_;
}

HttpRequest RequestReader::Take() {
  auto msg = impl_->parser.release();
  HttpRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = ParseQuery(std::string_view(r.target).substr(q + 1));
  for (const auto& f : msg) r.headers[lower(f.name_string())] = std::string(f.value());
  r.body = std::move(msg.body());
  r.keep_alive = msg.keep_alive();
  r.upgrade = lower(r.Header("upgrade")) == kTunnelUpgradeToken;
  return r;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
    if (!key.empty()) out.emplace(std::move(key), std::move(val));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string Reply(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                  const HeaderList& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string JsonReply(int status, std::string_view body, bool keep_alive, const HeaderList& extra) {
  return Reply(status, "application/json", body, keep_alive, extra);
}

std::string ErrorReply(int status, std::string_view code, bool keep_alive,
                       const HeaderList& extra) {
  // Codes are the relay's own constants: nothing to escape.
  return JsonReply(status, "{\"code\":\"" + std::string(code) + "\"}", keep_alive, extra);
}

std::string EventStreamHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n";
}

std::string EventChunk(std::string_view name, std::string_view json_data) {
  std::string block = "event: " + std::string(name) + "\ndata: " + std::string(json_data) + "\n\n";
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", block.size());
  return std::string(len) + block + "\r\n";
}

std::string UpgradeHead() {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(kTunnelUpgradeToken) +
         "\r\nConnection: Upgrade\r\n\r\n";
}

}  // namespace vq::relay
