// The tests' entry: GoogleTest, with a write to a peer that has gone failing with
// EPIPE instead of ending the test process, as in the programs (their mains and the
// host's controller ignore SIGPIPE too). Relays and clients of one test run in one
// process, so a reset seen by either side would otherwise kill the whole run.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
