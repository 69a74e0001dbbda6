// The few things the window needs from the operating system: the process's interrupt
// and terminate requests, and whether there is a screen to show a window on.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/result.h"

namespace vq::hostui {

// Turns SIGINT and SIGTERM (on Windows the console control events that stand for
// them) into calls of `on_signal`, until destroyed. `on_signal` may run on any thread,
// so it should only hand the request to the UI thread. On POSIX the watch must be
// started on the UI thread, whose event loop delivers the notifications. At most one
// watch exists at a time.
class SignalWatch {
 public:
  static Result<std::unique_ptr<SignalWatch>> Start(std::function<void()> on_signal);
  virtual ~SignalWatch() = default;

 protected:
  SignalWatch() = default;
};

// The connection through which the display was found, kept open while this lives.
// An X server that resets when its last client leaves refuses connections while it
// resets: closed before the toolkit opens its own, the check would make the toolkit's
// connection fail now and then.
class DisplayHold {
 public:
  DisplayHold() = default;
  explicit DisplayHold(void* connection) : connection_(connection) {}
  DisplayHold(DisplayHold&& o) noexcept : connection_(std::exchange(o.connection_, nullptr)) {}
  DisplayHold& operator=(DisplayHold&&) = delete;
  ~DisplayHold();

 private:
  void* connection_ = nullptr;
};

// An error when the window could not be shown at all (no display to connect to):
// the toolkit would otherwise end the process on its own. Hold the result until the
// toolkit has connected.
Result<DisplayHold> CheckDisplayAvailable();

// Once the toolkit has connected: a connection to the display that breaks calls
// `on_lost` in place of the system library's own message; the library then ends the
// process with exit(1).
void OnDisplayLost(void (*on_lost)());

}  // namespace vq::hostui
