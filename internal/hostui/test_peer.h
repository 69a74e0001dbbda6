// Test access to a controller's record, for the tests of this folder only.
#pragma once

#include <memory>
#include <string>

#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"

namespace vq::hostui {

struct ControllerTestPeer {
  static void SetState(Controller& c, UIState s) {
    MutexLock lk(c.mu_);
    c.state_ = s;
  }
  static void SetGeneric(Controller& c, bool generic) {
    MutexLock lk(c.mu_);
    c.generic_mode_ = generic;
  }
  static void SetInvite(Controller& c, std::shared_ptr<const InviteRuntime> rt) {
    MutexLock lk(c.mu_);
    c.rt_ = std::move(rt);
  }
  static void SetCountdown(Controller& c, std::chrono::steady_clock::time_point expires_at) {
    MutexLock lk(c.mu_);
    c.progress_.expires_at = expires_at;
    c.progress_.has_countdown = true;
  }
  static void SetLockRelease(Controller& c, std::function<void()> release) {
    MutexLock lk(c.mu_);
    c.lock_release_ = std::move(release);
  }
  static int Tunnels(Controller& c) {
    MutexLock lk(c.mu_);
    return c.progress_.tunnels;
  }
  static void ScreenshotEvent(Controller& c, bool ok, std::string_view code,
                              std::chrono::system_clock::time_point at) {
    c.onScreenshotEvent(ok, code, at);
  }
};

}  // namespace vq::hostui
