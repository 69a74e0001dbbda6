// Stopping: the user's stop, the host's own stop and the failure transitions.
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"

namespace vq::hostui {

Controller::~Controller() { tasks_.Wait(); }

void Controller::Stop(bool exit) {
  OnExit onExit;
  {
    MutexLock lk(mu_);
    switch (state_) {
      case UIState::awaiting_invite:
      case UIState::awaiting_consent:
      case UIState::ended_retryable:
      case UIState::fatal_error:
        if (!exit) return;
        state_ = UIState::exited;
        statusLine_.clear();
        detailLine_.clear();
        exitRequested_ = true;
        onExit = onExit_;
        break;
      default:
        return;
    }
  }
  notify();
  if (onExit) onExit();
}

}  // namespace vq::hostui
