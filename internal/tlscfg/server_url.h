// Relay addresses: the plain https://host[:port] form an invitation carries, and
// the certificate pin that goes with it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::tlscfg {

// A parsed relay address. Only scheme and authority exist: anything else is refused
// by ParseServerURL.
struct ServerURL {
  std::string authority;  // exactly as written: host letter case and a bare ":" stay
  std::string host;       // without port and without the brackets of an IPv6 literal
  std::string port;       // empty when none was written

  // "https://" + authority: the base every request URL is built on.
  std::string Canonical() const { return "https://" + authority; }
};

Result<ServerURL> ParseServerURL(std::string_view text);

// The pin as 64 lower-case hex digits, or empty when none is set. Upper case, ":"
// separators and surrounding white space are accepted and removed.
Result<std::string> NormalizePin(std::string_view text);

// host:port to connect to ("[v6]:port" for IPv6 literals); 443 when no port.
std::string DialAddrFromURL(const ServerURL& url);

// Whether the text is an IPv4 or IPv6 address literal (without brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace vq::tlscfg
