// Writes host_state.json again and again with the host's own save, each time with
// the next session number, until it is killed. Like the host, it saves only while it
// holds the folder's session lock. Prints "writing" once it is about to start, so
// that a test can kill it at a point of its choosing inside the writes.
//
// Usage: state_write_helper STATE_FILE FIRST_SEQ
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/fs.h"
#include "internal/filelock/filelock.h"
#include "internal/hostui/host_state.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: state_write_helper STATE_FILE FIRST_SEQ\n");
    return 2;
  }
  const std::string file = argv[1];
  vq::hostui::HostState s;
  s.PeerID = "peer-0001";
  s.RelayURL = "https://relay.test:8443";
  s.HostToken = std::string(43, 'T');
  s.Claimed = true;
  s.LastSessionSeq = std::strtoll(argv[2], nullptr, 10);
  auto lock = vq::filelock::TryAcquire(std::string(vq::fs::DirName(file)) + "/session.lock");
  if (!lock) {
    std::fprintf(stderr, "lock: %s\n", lock.error().message().c_str());
    return 1;
  }
  std::fputs("writing\n", stdout);
  std::fflush(stdout);
  for (;;) {
    ++s.LastSessionSeq;
    if (auto st = vq::hostui::saveHostState(file, s); !st) {
      std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
      return 1;
    }
  }
}
