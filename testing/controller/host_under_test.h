// The host as its user runs it, for the end-to-end tests: the real controller for an
// invitation file the operator's tool wrote, with consent given, in the test's own
// process; and waits on what it shows, woken by each change it announces.
//
//   vq::hostui::testing::HostUnderTest host;
//   ASSERT_NO_FATAL_FAILURE(host.Start(dir.Join("op/invite.json"), dir.Join("state")));
//   ASSERT_TRUE(host.WaitState(UIState::waiting)) << host.Describe();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/hostui/controller.h"

namespace vq::hostui::testing {

class HostUnderTest {
 public:
  // Loads the invitation at `invite_json`, makes its controller (its state in
  // `state_root`/PEER_ID) and gives consent; fails the calling test when the
  // invitation or the controller cannot be had.
  void Start(const std::string& invite_json, const std::string& state_root,
             const ControllerOptions& options = {}) {
    auto inv = LoadInvitation(invite_json);
    ASSERT_TRUE(inv) << inv.error().message();
    peer_id_ = inv->PeerID;
    auto c = NewController((std::filesystem::path(state_root) / inv->PeerID).string(),
                           [this](const Snapshot&) {
                             MutexLock lk(mu_);
                             ++changes_;
                             cv_.NotifyAll();
                           },
                           nullptr, *inv, options);
    ASSERT_TRUE(c) << c.error().message();
    controller_ = std::move(*c);
    controller_->ConsentAndStart();
  }

  // Ends the controller (before the relay it talks to, in a fixture's TearDown).
  void Stop() { controller_.reset(); }

  Controller* operator->() const { return controller_.get(); }
  // The invitation's peer id, once started.
  const std::string& PeerID() const { return peer_id_; }

  // Waits until the controller's current snapshot satisfies `pred`.
  bool WaitFor(const std::function<bool(const Snapshot&)>& pred, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      long seen;
      {
        MutexLock lk(mu_);
        seen = changes_;
      }
      if (pred(controller_->Snapshot())) return true;
      MutexLock lk(mu_);
      if (!cv_.WaitUntil(mu_, until,
                         [&]() VQ_NO_THREAD_SAFETY_ANALYSIS { return changes_ != seen; })) {
        return false;
      }
    }
  }
  bool WaitState(UIState s, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return WaitFor([s](const Snapshot& snap) { return snap.State == s; }, t);
  }

  // The state and the lines the window shows, for a failed wait's message.
  std::string Describe() const {
    auto s = controller_->Snapshot();
    return std::string(UIStateName(s.State)) + " / " + s.StatusLine + " / " + s.DetailLine;
  }

 private:
  std::string peer_id_;
  Mutex mu_;
  CondVar cv_;
  long changes_ VQ_GUARDED_BY(mu_) = 0;
  // Last: it goes first, before the lock its callback takes.
  std::unique_ptr<Controller> controller_;
};

}  // namespace vq::hostui::testing
