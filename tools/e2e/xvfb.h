// An X server of a test's own on a free display (Xvfb), for the host's screenshots.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "testing/sshclient/sshclient.h"

namespace vq::e2e {

// An X server of the test's own on a free display.
class Xvfb {
 public:
  bool Start() {
    std::random_device rd;
    for (int attempt = 0; attempt < 20; ++attempt) {
      int n = 200 + static_cast<int>(rd() % 600);
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (::access(sock.c_str(), F_OK) == 0 ||
          ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) {
        continue;
      }
      auto p = vq::testing::Process::Start(
          {{"Xvfb", ":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
           {},
           ""});
      if (!p) return false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           std::chrono::steady_clock::now() < until;) {
        if (::access(sock.c_str(), F_OK) == 0) {
          proc_ = std::move(*p);
          display_ = ":" + std::to_string(n);
          return true;
        }
        if ((*p)->Wait(std::chrono::milliseconds(20))) break;  // lost the race for this display
      }
    }
    return false;
  }
  const std::string& Display() const { return display_; }

 private:
  std::unique_ptr<vq::testing::Process> proc_;
  std::string display_;
};

}  // namespace vq::e2e
