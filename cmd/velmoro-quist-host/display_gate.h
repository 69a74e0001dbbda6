// An X display for the program's tests that stands in front of a real X server: it
// passes a connection through or refuses it by a rule, so that a display that fails
// the toolkit's own connection can be had on every run, not on a busy server's whim.
#pragma once

#include <string>
#include <thread>

namespace vq::testing_x {

class DisplayGate {
 public:
  enum class Rule {
    // The first connection passes, every later one is refused.
    firstOnly,
    // A connection is refused while no other is open, as by an X server that resets
    // when its last client leaves; the very first passes.
    refuseWhenIdle,
  };

  // Listens on a free display of its own and forwards what passes to the X server of
  // `display` (":N", its Unix socket).
  DisplayGate(const std::string& display, Rule rule);
  ~DisplayGate();
  DisplayGate(const DisplayGate&) = delete;
  DisplayGate& operator=(const DisplayGate&) = delete;

  // The DISPLAY value that reaches the gate (":N"); empty when it could not listen.
  const std::string& display() const { return name_; }
  int refused() const { return refused_; }

 private:
  void serve(Rule rule);

  std::string upstream_;
  std::string name_;
  std::string lock_file_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int refused_ = 0;  // read after the thread has ended
  std::thread thread_;
};

}  // namespace vq::testing_x
