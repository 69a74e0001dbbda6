// Relay addresses. The parsing and the pin's normal form are the invitation's own
// rules (proto); they are offered here again for the dialer's users.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/proto/invitation.h"

namespace vq::tlscfg {

using proto::ServerURL;

inline Result<ServerURL> ParseServerURL(std::string_view text) {
  return proto::ParseServerURL(text);
}
inline Result<std::string> NormalizePin(std::string_view text) { return proto::NormalizePin(text); }

// host:port to connect to ("[v6]:port" for IPv6 literals); 443 when no port.
std::string DialAddrFromURL(const ServerURL& url);

// Whether the text is an IPv4 or IPv6 address literal (without brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace vq::tlscfg
