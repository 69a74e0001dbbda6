// The dev relay's HTTP plumbing above the shared request loop: a request with its
// query decoded and its bearer token at hand, and the replies the handlers write.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/result.h"
#include "testing/relay/http_serve.h"

namespace vq::devrelay {

using testrelay::Next;

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // lower-case names; the last of a name wins
  std::string body;
  bool keep_alive = true;
  std::string leftover;  // bytes behind the head (upgrades)

  static Request From(testrelay::Request&& r);
  // A header by its lower-case name, or empty.
  std::string Header(const std::string& name) const;
  // A query parameter, or empty.
  std::string Query(const std::string& key) const;
  // The token of an "Authorization: Bearer" header, or empty.
  std::string Bearer() const;
  // Asks to become a tunnel.
  bool IsUpgrade() const;
};

// "a=1&b=%20x" as a map; "+" is a blank, a name without "=" has an empty value, a
// later repetition of a name is ignored.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// A JSON reply, announcing the connection's end when it is not kept alive.
Status WriteJSONReply(Conn& c, int status, const std::string& body, bool keep_alive);
// The head that turns a connection into a tunnel.
std::string UpgradeHead();
// One server-sent event.
std::string EventBlock(std::string_view name, std::string_view json_data);

}  // namespace vq::devrelay
