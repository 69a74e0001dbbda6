// HTTP/1.1 as the relay reads and writes it: requests parsed by Beast from bytes the
// connection fed in, with the limits of a server facing the internet, and the replies
// the handlers send (the JSON error envelope, the event stream, the tunnel upgrade).
//
//   RequestReader r(limits);
//   switch (r.Feed(bytes)) { case RequestReader::State::done: use r.Take(); ... }
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::relay {

struct HttpLimits {
  std::size_t head = 16 * 1024;
  std::size_t body = 64 * 1024;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;
  std::map<std::string, std::string> query;    // decoded; the first of a name wins
  std::map<std::string, std::string> headers;  // lower-case names; the last of a name wins
  std::string body;
  bool keep_alive = true;
  bool upgrade = false;  // Upgrade: velmoro-quist-tunnel-v1

  std::string Header(const std::string& lower_name) const;
  std::string Query(const std::string& key) const;
  // The token of an "Authorization: Bearer" header, or empty.
  std::string Bearer() const;
};

// Feeds bytes to Beast's request parser until one whole request is there. What
// follows the request (a pipelined request, a tunnel's first bytes) stays in
// Leftover().
class RequestReader {
 public:
  enum class State { more, done, bad, too_large };
  explicit RequestReader(HttpLimits limits);
  ~RequestReader();

  State Feed(std::string_view bytes);
  // True once the head is complete (the body may still be coming).
  bool HeadDone() const;
  HttpRequest Take();
  std::string& Leftover() { return pending_; }
  // Bytes fed and not yet parsed.
  std::size_t Pending() const { return pending_.size(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pending_;
  State state_ = State::more;
};

// "a=1&b=%20x": "+" is a blank, a name without "=" has an empty value, a later
// repetition of a name is ignored, a broken escape is kept as it is.
std::map<std::string, std::string> ParseQuery(std::string_view query);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A whole reply with a body.
std::string Reply(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                  const HeaderList& extra = {});
std::string JsonReply(int status, std::string_view body, bool keep_alive,
                      const HeaderList& extra = {});
// {"code": code} with the status.
std::string ErrorReply(int status, std::string_view code, bool keep_alive,
                       const HeaderList& extra = {});
// The head of an event stream (chunked body), and one event as one chunk.
std::string EventStreamHead();
std::string EventChunk(std::string_view name, std::string_view json_data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
std::string UpgradeHead();

inline constexpr std::string_view kTunnelUpgradeToken = "velmoro-quist-tunnel-v1";

}  // namespace vq::relay
