// The PROXY protocol (version 2) header that a load balancer in front of the relay
// sends at the start of each connection it opens to a node, naming the client it
// accepted. The relay reads it only on connections from an address it was told is
// the proxy's: from anyone else, those bytes would be a client naming itself.
//
//   auto got = ParseProxyHeader(bytes);   // the first 16 bytes tell the length
//   if (got.state == ProxyHeader::State::done) address = got.source;  // may be empty
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::relay {

// The fixed part: the signature, version and command, family, length.
inline constexpr std::size_t kProxyHeaderFixed = 16;
// Addresses and a few TLVs fit; a longer header is refused rather than buffered.
inline constexpr std::size_t kProxyHeaderMax = kProxyHeaderFixed + 512;

struct ProxyHeader {
  enum class State { more, done, bad };
  State state = State::more;
  // Bytes the whole header takes; known once the fixed part is there.
  std::size_t length = kProxyHeaderFixed;
  // The client's address in the relay's form (IPv4-mapped IPv6 as IPv4); empty
  // for a LOCAL header (the proxy's own check) or an address family without one.
  std::string source;
};

// Decodes the header at the start of `data` (which may hold less than all of it:
// "more", with `length` saying how much once it can).
ProxyHeader ParseProxyHeader(std::string_view data);

}  // namespace vq::relay
