#include "internal/tlscfg/server_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vq::tlscfg {
namespace {

constexpr char kPlainURL[] = "server URL must be a plain https://host[:port] address";

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A reg-name or IPv4 host of RFC 3986 (percent-escapes allowed).
bool ValidRegName(std::string_view h) {
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    if (c == '%' && i + 2 < h.size() && std::isxdigit(static_cast<unsigned char>(h[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(h[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Result<ServerURL> ParseServerURL(std::string_view text) {
  std::string_view s = TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  auto colon = s.find(':');
  if (colon == std::string_view::npos) return Error(kPlainURL);
  std::string scheme(s.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") return Error(kPlainURL);
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Error(kPlainURL);
  rest.remove_prefix(2);
  // No path, query, fragment or user information.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return Error(kPlainURL);
  if (rest.empty()) return Error(kPlainURL);

  ServerURL u;
  u.authority = std::string(rest);
  std::string_view host;
  std::string_view port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Error(kPlainURL);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(kPlainURL);
      port = after.substr(1);
    }
    std::string h(host);
    unsigned char buf[16];
    if (!host.empty() && inet_pton(AF_INET6, h.c_str(), buf) != 1) return Error(kPlainURL);
  } else {
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
    } else {
      host = rest;
    }
    if (!ValidRegName(host)) return Error(kPlainURL);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error(kPlainURL);
  }
  if (!port.empty()) {
    // A port beyond 16 bits is not a port.
    std::string_view digits = port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return Error(kPlainURL);
  }
  if (host.empty()) return Error("server URL is missing hostname or IP");
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

Result<std::string> NormalizePin(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (out.empty()) return out;
  if (out.size() != 64) return Error("TLS pin must be a 64-character SHA-256 hex string");
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Error("TLS pin contains non-hex characters");
    }
  }
  return out;
}

std::string DialAddrFromURL(const ServerURL& url) {
  std::string port = url.port.empty() ? "443" : url.port;
  if (url.host.find(':') != std::string::npos) return "[" + url.host + "]:" + port;
  return url.host + ":" + port;
}

}  // namespace vq::tlscfg
