// Test support for the bridges to libssh's descriptor: the owner loop a session runs
// around an OwnerBridge, with the test standing in for libssh on the descriptor, and
// the check that a stream carries exactly some bytes and then ends.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/base/conn.h"
#include "internal/sshcore/owner_bridge.h"

namespace vq::sshcore {

// Exactly `text`, then the end of the stream.
void ExpectThenEnd(Conn& c, std::string_view text);

class OwnerLoop {
 public:
  OwnerLoop() = default;
  // Stops the loop and detaches the bridge.
  ~OwnerLoop();
  OwnerLoop(const OwnerLoop&) = delete;
  OwnerLoop& operator=(const OwnerLoop&) = delete;

  // Starts a bridge over `conn` and the loop that turns it; the libssh end gets
  // `bound` as its deadline. Fails the test (call it under ASSERT_NO_FATAL_FAILURE)
  // if the bridge does not start.
  void Start(std::shared_ptr<Conn> conn, std::chrono::steady_clock::time_point bound);

  // The end of the bridge's descriptor that libssh would have.
  Conn& libssh() { return *libssh_; }
  // The loop has stopped on its own because the bridge ended.
  bool Over() const { return over_; }

 private:
  std::unique_ptr<OwnerBridge> bridge_;
  std::shared_ptr<Conn> libssh_;
  ssh_event event_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> over_{false};
  std::thread owner_;
};

}  // namespace vq::sshcore
