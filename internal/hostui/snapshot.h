// What the window knows of the controller: its state names, the snapshot it draws
// from, the countdown text and the two callbacks through which the controller
// reaches the window. Nothing of the controller's own state is here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vq::hostui {

// The ten states of the controller, named as the window and the tests know them.
enum class UIState {
  awaiting_invite,   // no invitation yet (generic mode): paste a code or choose a file
  awaiting_consent,  // an invitation is shown; nothing touched the network or the disk
  connecting,        // consent given: host state, claim and session start are running
  waiting,           // the relay reported the session ready; no operator connected
  assisting,         // at least one operator SSH connection is open
  reconnecting,      // the relay event stream was lost and is being re-established
  stopping,          // the session is being torn down
  ended_retryable,   // the session is over; the same invitation may be started again
  fatal_error,       // the invitation can no longer be used, or start-up failed
  exited,            // final: the window is closing
};

// "awaiting_invite", "awaiting_consent", ...
std::string_view UIStateName(UIState s);

// What the window may show and which actions the current state admits. A copy: it
// never changes after it was taken.
struct Snapshot {
  UIState State = UIState::awaiting_invite;
  bool GenericMode = false;
  bool EnteredViaInteractivePaste = false;
  std::string Alias;
  std::string PeerID;
  std::string ExpiresAtDisplay;  // the invitation's expiry in UTC+8
  bool ExpiredWarning = false;   // the invitation's expiry has passed
  std::string Notice;
  std::string StatusLine;
  std::string DetailLine;
  std::string InviteError;
  std::chrono::nanoseconds Remaining{0};  // left of the session; 0 without countdown
  bool HasCountdown = false;
  std::string ScreenshotLine;
  std::int64_t ScreenshotCount = 0;
  std::uint64_t ScreenshotSeq = 0;
  std::int64_t ActiveSSH = 0;
  bool CanConsent = false;
  bool CanRestart = false;
  bool CanStop = false;
  bool CanClose = false;
  bool CanChangeInvite = false;
  bool CanEnterNewInvite = false;
  bool ExitRequested = false;
};

// "hh:mm:ss" from one hour on (hours unbounded), else "mm:ss"; negative counts as 0
// and fractions of a second are dropped.
std::string FormatCountdown(std::chrono::nanoseconds d);

// Called after every change, from any thread, several at once, never with the
// controller's lock held: it should only schedule a redraw.
using OnChange = std::function<void(const Snapshot&)>;
// Called once, when the controller reached "exited" at the user's request.
using OnExit = std::function<void()>;

}  // namespace vq::hostui
