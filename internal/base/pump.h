// Copying bytes between two connections: the bridges that join a tunnel to a socket
// or to another tunnel.
//
// Each direction runs until its source ends. The end of one direction is passed on
// as the other side's half-close (CloseWrite), and the opposite direction goes on:
// a peer that has said all it will say may still be listening. A failed read or
// write ends both directions at once, by force.
#pragma once

#include <cstddef>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::net {

// Large enough that one turn carries several full SSH packets and a 2 MiB channel
// window drains in a few turns.
inline constexpr std::size_t kPumpChunk = 256 * 1024;

// Copies `from` to `to` until `from` ends, then half-closes `to`. Ok when the end
// was passed on; otherwise the first failure of either side (nothing is closed).
Status Pump(ByteStream& from, ByteStream& to, std::size_t chunk = kPumpChunk);

// Carries both directions between `a` and `b`, one on the calling thread and one on
// a thread of its own, until both have ended; a failure in either direction closes
// both at once. Both connections are closed when it returns.
void Splice(Conn& a, Conn& b, std::size_t chunk = kPumpChunk);

}  // namespace vq::net
