// Carrying both directions of a tunnel on one thread: the operator's proxy joins
// its standard input and output to its tunnel through the relay (two connections
// can be joined the same way).
//
// Unlike net::Splice (a thread per direction over blocking connections) it drives
// the descriptors and the connections' non-blocking faces from one poll loop: no
// hand-over between threads, and every read and write as large as the data at hand.
// A TLS connection's face reads ahead (one recv takes many records) and holds its
// records until nothing more is ready, when they go out in one send (TryFlush).
//
// The contract is Splice's: each direction runs until its source ends, which is
// passed on as the other end's half-close (a TLS close_notify; a descriptor is shut
// down for writing and closed), and the opposite direction goes on. A failed read or
// write ends both directions at once: the connections are forced closed.
#pragma once

#include <memory>
#include <variant>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::tlsbridge {

// A connection with a non-blocking face: a TLS connection, or the relay tunnel's,
// whose face delivers the bytes read behind the upgrade reply first. The bridge
// takes the connection over: afterwards it is closed and good for nothing but
// being released.
struct ConnEnd {
  std::shared_ptr<Conn> conn;
};

// A pair of descriptors, read from `in` and written to `out` (may be the same
// socket), both made non-blocking.
struct FdEnd {
  int in = -1;
  int out = -1;
};

using End = std::variant<ConnEnd, FdEnd>;

// Runs until both directions have ended; Ok when both ended in a half-close, else
// the first failure. A connection without a non-blocking face is an error at once.
Status Bridge(End a, End b);

}  // namespace vq::tlsbridge
