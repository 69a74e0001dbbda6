#include "cmd/vq-relay/config.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace vq::relaycmd {
namespace {

using json = nlohmann::json;

Result<double> number(const json& v, const std::string& key) {
  if (!v.is_number() || v.get<double>() < 0) return Error(key + ": a number of at least 0");
  return v.get<double>();
}

Result<std::chrono::milliseconds> duration(const json& v, const std::string& key) {
  if (!v.is_string()) return Error(key + ": a duration in quotes, such as \"15s\"");
  auto d = ParseDuration(v.get<std::string>());
  if (!d) return Error(key + ": " + d.error().message());
  return *d;
}

Status applyLimits(const json& in, relay::Limits& l) {
  if (!in.is_object()) return Error("limits: an object");
  for (const auto& [k, v] : in.items()) {
    std::string key = "limits." + k;
    std::chrono::milliseconds* d = k == "handshake_time" ? &l.handshake_time
                                   : k == "head_time"    ? &l.head_time
                                   : k == "body_time"    ? &l.body_time
                                   : k == "idle_time"    ? &l.idle_time
                                   : k == "write_stall"  ? &l.write_stall
                                   : k == "tunnel_idle"  ? &l.tunnel_idle
                                                         : nullptr;
    if (d != nullptr) {
      VQ_ASSIGN_OR_RETURN(*d, duration(v, key));
      continue;
    }
    static const char* const kCounts[] = {"new_connections_per_second",
                                          "new_connections_burst",
                                          "unauthenticated_per_second",
                                          "unauthenticated_burst",
                                          "connections_per_address",
                                          "connections_total",
                                          "head_bytes",
                                          "body_bytes",
                                          "tunnels_per_session"};
    if (std::find(std::begin(kCounts), std::end(kCounts), k) == std::end(kCounts)) {
      return Error("unknown key " + key);
    }
    VQ_ASSIGN_OR_RETURN(double n, number(v, key));
    auto count = static_cast<std::size_t>(n);
    if (k == "new_connections_per_second")
      l.new_connections.per_second = n;
    else if (k == "new_connections_burst")
      l.new_connections.burst = n;
    else if (k == "unauthenticated_per_second")
      l.unauthenticated_requests.per_second = n;
    else if (k == "unauthenticated_burst")
      l.unauthenticated_requests.burst = n;
    else if (k == "connections_per_address")
      l.connections_per_address = count;
    else if (k == "connections_total")
      l.connections_total = count;
    else if (k == "head_bytes")
      l.head_bytes = count;
    else if (k == "body_bytes")
      l.body_bytes = count;
    else if (k == "tunnels_per_session")
      l.tunnels_per_session = static_cast<int>(count);
    else
      return Error("unknown key " + key);
  }
  return Ok();
}

Status applyListener(const json& v, relay::ListenerOptions& lo) {
  if (v.is_string()) return ParseListen(v.get<std::string>(), lo.host, lo.port);
  if (!v.is_object()) return Error("listen: an address or an object");
  for (const auto& [k, x] : v.items()) {
    if (k == "tls") {
      if (!x.is_boolean()) return Error("listen.tls: true or false");
      lo.tls = x.get<bool>();
      continue;
    }
    if (k == "proxy_from") {
      json list = x.is_array() ? x : json::array({x});
      for (const auto& a : list) {
        if (!a.is_string()) return Error("listen.proxy_from: IP addresses");
        VQ_TRY(ParseAddress(a.get<std::string>()));
        lo.proxy_from.push_back(a.get<std::string>());
      }
      continue;
    }
    if (!x.is_string()) return Error("listen." + k + ": a string");
    std::string s = x.get<std::string>();
    if (k == "address")
      VQ_TRY(ParseListen(s, lo.host, lo.port));
    else if (k == "identity")
      lo.identity = s;
    else if (k == "cert")
      lo.cert_file = s;
    else if (k == "key")
      lo.key_file = s;
    else
      return Error("unknown key listen." + k);
  }
  if (!lo.identity.empty()) {
    for (char c : lo.identity) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return Error("listen.identity: letters, digits, - and _ only");
      }
    }
  }
  return Ok();
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Error("empty duration");
  std::chrono::milliseconds total{0};
  while (!text.empty()) {
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    if (i == 0) return Error("bad duration: " + std::string(text));
    double n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + i, n);
    if (ec != std::errc() || p != text.data() + i)
      return Error("bad duration: " + std::string(text));
    text.remove_prefix(i);
    std::size_t u = 0;
    while (u < text.size() && std::isalpha(static_cast<unsigned char>(text[u]))) ++u;
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    double ms;
    if (unit == "ms")
      ms = n;
    else if (unit == "s")
      ms = n * 1000;
    else if (unit == "m")
      ms = n * 60000;
    else if (unit == "h")
      ms = n * 3600000;
    else if (unit == "d")
      ms = n * 86400000;
    else
      return Error("bad duration unit \"" + std::string(unit) + "\" (ms, s, m, h, d)");
    if (ms > 1e13) return Error("duration too long");
    total += std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return total;
}

Status ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return Error("not an IP address: " + std::string(text));
  return Ok();
}

Status ParseListen(std::string_view text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Error("listen address wants ADDR:PORT: " + std::string(text));
  std::string h(text.substr(0, colon));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string_view p = text.substr(colon + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (h.empty() || ec != std::errc() || end != p.data() + p.size() || n < 0 || n > 65535) {
    return Error("bad listen address: " + std::string(text));
  }
  host = h;
  port = n;
  return Ok();
}

Status ApplyConfig(std::string_view text, relay::Options& o) {
  // Comments allowed: the packaged settings explain themselves in place.
  json in = json::parse(text, nullptr, false, /*ignore_comments=*/true);
  if (!in.is_object()) return Error("the config file is not a JSON object");
  for (const auto& [k, v] : in.items()) {
    if (k == "state_dir" || k == "public_url" || k == "database") {
      if (!v.is_string()) return Error(k + ": a string");
      (k == "state_dir"    ? o.state_dir
       : k == "public_url" ? o.public_url
                           : o.database) = v.get<std::string>();
    } else if (k == "listen") {
      json list = v.is_array() ? v : json::array({v});
      o.listeners.clear();
      for (const auto& x : list) {
        relay::ListenerOptions lo;
        VQ_TRY(applyListener(x, lo));
        o.listeners.push_back(lo);
      }
      if (o.listeners.empty()) return Error("listen: at least one address");
    } else if (k == "admin_listen") {
      if (!v.is_string()) return Error("admin_listen: a string");
      if (v.get<std::string>() == "off") {
        o.admin_port = -1;
      } else {
        VQ_TRY(ParseListen(v.get<std::string>(), o.admin_host, o.admin_port));
      }
    } else if (k == "threads") {
      VQ_ASSIGN_OR_RETURN(double n, number(v, k));
      o.threads = static_cast<int>(n);
    } else if (k == "ping_interval") {
      VQ_ASSIGN_OR_RETURN(o.ping_interval, duration(v, k));
    } else if (k == "dial_timeout") {
      VQ_ASSIGN_OR_RETURN(o.dial_timeout, duration(v, k));
    } else if (k == "max_session") {
      VQ_ASSIGN_OR_RETURN(auto d, duration(v, k));
      o.max_session = std::chrono::duration_cast<std::chrono::seconds>(d);
    } else if (k == "limits") {
      VQ_TRY(applyLimits(v, o.limits));
    } else {
      return Error("unknown key " + k);
    }
  }
  return Ok();
}

}  // namespace vq::relaycmd
