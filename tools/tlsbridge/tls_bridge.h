// Carrying both directions of a tunnel on one thread: the operator's proxy joins
// its standard input and output to its TLS connection to the relay (two TLS ends
// can be joined the same way).
//
// Unlike net::Splice (a thread per direction over blocking connections) it drives
// the descriptors and the TLS connections' non-blocking faces from one poll loop: no
// hand-over between threads, and every read and write as large as the data at hand.
// A TLS end reads ahead (one recv takes many records) and holds its records until
// nothing more is ready, when they go out in one send (the face's TryFlush).
//
// The contract is Splice's: each direction runs until its source ends, which is
// passed on as the other end's half-close (a TLS close_notify; a descriptor is shut
// down for writing and closed), and the opposite direction goes on. A failed read or
// write ends both directions at once: the TLS ends are forced closed.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "internal/base/result.h"
#include "internal/tlscfg/tls_conn.h"

namespace vq::tlsbridge {

// A TLS connection whose first bytes were already read (behind an upgrade reply):
// they are delivered first. The bridge takes the connection over: afterwards it is
// closed and good for nothing but being released.
struct TlsEnd {
  std::shared_ptr<tlscfg::TlsConn> conn;
  std::string buffered;
};

// A pair of descriptors, read from `in` and written to `out` (may be the same
// socket), both made non-blocking.
struct FdEnd {
  int in = -1;
  int out = -1;
};

using End = std::variant<TlsEnd, FdEnd>;

// Runs until both directions have ended; Ok when both ended in a half-close, else
// the first failure.
Status Bridge(End a, End b);

}  // namespace vq::tlsbridge
