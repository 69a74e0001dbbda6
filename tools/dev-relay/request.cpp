#include "tools/dev-relay/request.h"

#include <cctype>

#include "internal/sshcore/tunnel.h"

namespace vq::devrelay {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Request Request::From(testrelay::Request&& r) {
  Request req;
  req.method = std::move(r.method);
  req.path = std::move(r.path);
  req.query = ParseQuery(r.query);
  for (auto& [name, value] : r.headers) req.headers[Lower(name)] = std::move(value);
  req.body = std::move(r.body);
  req.keep_alive = r.keep_alive;
  req.leftover = std::move(r.leftover);
  return req;
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string Request::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

std::string Request::Bearer() const {
  std::string a = Header("authorization");
  if (a.size() > 7 && Lower(a.substr(0, 7)) == "bearer ") return a.substr(7);
  return "";
}

bool Request::IsUpgrade() const { return Lower(Header("upgrade")) == sshcore::kTunnelUpgradeToken; }

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = PercentDecode(part.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    if (!key.empty()) out.emplace(std::move(key), std::move(val));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

Status WriteJSONReply(Conn& c, int status, const std::string& body, bool keep_alive) {
  testrelay::Headers h = {{"Content-Type", "application/json"},
                          {"Content-Length", std::to_string(body.size())}};
  if (!keep_alive) h.emplace_back("Connection", "close");
  return c.Write(testrelay::Head(status, h) + "\r\n" + body);
}

std::string UpgradeHead() {
  return testrelay::Head(101, {{"Upgrade", std::string(sshcore::kTunnelUpgradeToken)},
                               {"Connection", "Upgrade"}}) +
         "\r\n";
}

std::string EventBlock(std::string_view name, std::string_view json_data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(json_data) + "\n\n";
}

}  // namespace vq::devrelay
