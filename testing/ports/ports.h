// Loopback ports for tests and benchmarks.
#pragma once

namespace vq::testports {

// A loopback TCP port that nothing listens on at the moment of the call: the system
// picked it for a socket that is closed again.
int UnusedLoopbackPort();

}  // namespace vq::testports
