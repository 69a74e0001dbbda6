// The few things the window needs from the operating system: the process's interrupt
// and terminate requests, and whether there is a screen to show a window on.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/result.h"

namespace vq::hostui {

// Turns SIGINT and SIGTERM (on Windows the console control events that stand for
// them) into calls of `onSignal`, until destroyed. `onSignal` may run on any thread,
// so it should only hand the request to the UI thread. On POSIX the watch must be
// started on the UI thread, whose event loop delivers the notifications. At most one
// watch exists at a time.
class SignalWatch {
 public:
  static Result<std::unique_ptr<SignalWatch>> Start(std::function<void()> onSignal);
  virtual ~SignalWatch() = default;

 protected:
  SignalWatch() = default;
};

// An error when the window could not be shown at all (no display to connect to):
// the toolkit would otherwise end the process on its own.
Status CheckDisplayAvailable();

}  // namespace vq::hostui
