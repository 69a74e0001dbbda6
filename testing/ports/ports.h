// Loopback ports for tests and benchmarks.
//
// A port is held by a bound socket for as long as it is needed, never picked and
// let go before use: under `ctest -j` another test would take it in between.
//
//   testports::HeldLoopbackPort refused;
//   Dial("127.0.0.1:" + std::to_string(refused.Port()));  // connection refused
#pragma once

#include <chrono>

namespace vq::testports {

// A TCP connection to `port` on loopback whose reads give up after `read_timeout`
// (SO_RCVTIMEO); -1 when it could not be made.
int DialLoopback(int port, std::chrono::milliseconds read_timeout);

// A loopback TCP port bound by a socket that never listens: nothing else can bind the
// port while this lives, and a connection to it is refused.
class HeldLoopbackPort {
 public:
  // kSharedWithListener: bound with SO_REUSEPORT, so that a program run as the same
  // user that binds the port with SO_REUSEPORT too (HAProxy does by default)
  // listens on it while this still holds it. Nothing else can take the port, not
  // even between the program's runs: a program that must come back on its port
  // (its address is in invitations) gets it back.
  enum Sharing { kExclusive, kSharedWithListener };
  explicit HeldLoopbackPort(Sharing sharing = kExclusive);
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  int Port() const { return port_; }
  // Lets go of the port for a program that binds it itself. From here on anyone may
  // take it: the program must say what it bound, and start again on another port when
  // it lost the port.
  int Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vq::testports
