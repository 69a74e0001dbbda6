// The session controller: one invitation on this computer, from intake through
// consent, session start, the relay's event stream and the end of the session.
//
// The window never reads the controller's fields. It registers two callbacks with
// SetCallbacks, takes a Snapshot whenever it redraws and calls the operations below
// for the user's actions. Every operation returns quickly: network work and waits run
// on the controller's own tasks, which are joined when the controller is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/base/timer.h"
#include "internal/hostui/snapshot.h"
#include "internal/proto/invitation.h"
#include "internal/screenshot/service.h"

namespace vq::relayproto {
class ReplyBody;  // the body of a relay reply
}

namespace vq::hostui {

// The durations the controller works with. Production code uses the defaults; tests
// scale them down.
struct Timings {
  // Longest silence on the relay event stream before it counts as lost.
  std::chrono::nanoseconds sse_read_timeout = std::chrono::seconds(35);
  // Longest loss of the event stream before the session is ended.
  std::chrono::nanoseconds disconnect_cutoff = std::chrono::seconds(45);
  // Session length requested from the relay, and assumed when it gives none.
  std::chrono::nanoseconds session_duration = std::chrono::hours(2);
  // Wait after a failed connection attempt; doubled while below reconnect_double_below.
  std::chrono::nanoseconds reconnect_first_wait = std::chrono::milliseconds(500);
  std::chrono::nanoseconds reconnect_double_below = std::chrono::seconds(3);
  // Wait after a stream that broke without an end event.
  std::chrono::nanoseconds broken_stream_wait = std::chrono::milliseconds(500);
  // Longest wait of a stop for the session end request and the tunnels together,
  // and the end request's own limit.
  std::chrono::nanoseconds teardown_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds session_end_timeout = std::chrono::seconds(2);
  // Overall limit of one control request (claim, session start).
  std::chrono::nanoseconds control_request_timeout = std::chrono::seconds(15);
};

struct InviteRuntime;  // the invitation and what intake built from it
struct Session;        // one consent: what its tasks share and what ending it needs
struct CallbackGate;   // keeps timer callbacks from outliving the controller
struct ControllerTestPeer;

// How a controller is built; tests replace the durations, the clock and the screen
// capture.
struct ControllerOptions {
  Timings timings;
  // What the session's expiry, its countdown, the reconnect waits, the loss limit,
  // the event stream's silence watchdog (over the wait for a reply's head too) and
  // the stop's wait for the relay and the tunnels run on; tests step it. The limits
  // of single requests (claim, start, the end request) stay on the steady clock.
  std::shared_ptr<Clock> clock = SystemClock();
  // Takes the place of the platform's screen capture when set (tests).
  screenshot::CaptureFunc capture;
};

class Controller {
 public:
  using OnChange = hostui::OnChange;
  using OnExit = hostui::OnExit;

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Ends a running session at once (token fired, terminal closed), joins every task
  // and releases a single-instance lock still held; no callback runs after it returns.
  ~Controller();

  // Replaces both callbacks. on_change may be called from any thread, several at once,
  // never with the controller's lock held: it should only schedule a redraw (calling
  // Snapshot from it is fine). on_exit is called once, when the controller reached
  // "exited" at the user's request, possibly on the thread that called Stop.
  void SetCallbacks(OnChange on_change, OnExit on_exit);

  hostui::Snapshot Snapshot() const;

  // "允许并开始本次协助" and "重新开始": takes the single-instance lock and starts a
  // session. Does nothing outside "awaiting_consent" and "ended_retryable".
  void ConsentAndStart();

  // The user's stop; exit true when the window is to close afterwards.
  void Stop(bool exit);

  // Generic mode: a pasted invite code or a chosen invitation file. No error when the
  // controller moved to "awaiting_consent"; otherwise the error, also shown as
  // Snapshot::InviteError while the controller stays in "awaiting_invite".
  Status SubmitInviteCode(std::string_view code);
  Status SubmitInviteFile(const std::string& path);

  // Generic mode: drops the invitation (and releases its lock) and returns to
  // "awaiting_invite". Does nothing while a session runs.
  void ChangeInvite();

  // The lock file to take at consent (start-up road).
  void SetDeferredLock(std::string path);
  // Releases the single-instance lock if held; at most once.
  void ReleaseLock();

 private:
  friend struct ControllerTestPeer;
  friend Result<std::unique_ptr<Controller>> NewController(std::string state_dir,
                                                           OnChange on_change, OnExit on_exit,
                                                           const proto::Invitation& invite,
                                                           const ControllerOptions& options);
  friend std::unique_ptr<Controller> NewGenericController(const ControllerOptions& options);
  friend std::unique_ptr<Controller> NewFatalController(std::string message);

  Controller(const ControllerOptions& options, bool with_screenshots);

  // State and snapshot.
  hostui::Snapshot snapshotLocked() const VQ_REQUIRES(mu_);
  void notify() VQ_EXCLUDES(mu_);
  void onScreenshotEvent(bool ok, std::string_view code,
                         std::chrono::system_clock::time_point captured_at) VQ_EXCLUDES(mu_);

  // Intake.
  void setInviteError(std::string message) VQ_EXCLUDES(mu_);
  Status loadGenericInvitation(const proto::Invitation& invite) VQ_EXCLUDES(mu_);

  // Session start-up.
  void runSessionLifecycle(std::shared_ptr<const Session> session);
  // Replaces the consent's session by `next`, which adds what its task learnt, while
  // `current` is still the controller's; the session to go on with.
  std::shared_ptr<const Session> advanceSession(const std::shared_ptr<const Session>& current,
                                                Session next) VQ_EXCLUDES(mu_);
  void watchLocalExpiry(const Context& token, std::chrono::steady_clock::time_point expires_at);

  // Event stream.
  void runSSELoop(const std::shared_ptr<const Session>& session);
  struct StreamOutcome {
    std::string message;
    bool fatal = false;
    bool reconnect = true;
  };
  StreamOutcome consumeSSEStream(const std::shared_ptr<const Session>& session,
                                 std::uint64_t generation,
                                 const std::shared_ptr<relayproto::ReplyBody>& body);
  struct EventOutcome {
    std::string message;
    bool fatal = false;
    bool terminal = false;
  };
  EventOutcome handleSSEEvent(const std::shared_ptr<const Session>& session,
                              std::uint64_t generation, std::string_view name,
                              std::string_view data);
  bool enterReconnectingOrStop(const Context& token);
  void onDisconnectTimer(const Context& token);
  std::chrono::steady_clock::time_point getExpiresAt() const;
  void acceptAndServeTunnel(const Session& session, std::string tunnel_id);

  // Stopping.
  void triggerAutoStop(std::string detail);
  // How a stop ends: the same invitation may be started again, or the window closes.
  enum class StopEnd { ended_retryable, exited };
  void finishStopping(std::shared_ptr<const Session> session, std::string detail, StopEnd end);
  void handleControlError(const Context& token, int status, std::string_view code);
  void transitionEndedRetryable(const Context& token, std::string detail);
  void transitionFatal(const Context& token, std::string detail);

  const Timings timings_;
  const std::shared_ptr<Clock> clock_;
  // Every session's token derives from this one, so destruction ends them all.
  const std::pair<Context, CancelFunc> life_;
  const std::shared_ptr<CallbackGate> gate_;
  std::shared_ptr<screenshot::Service> ss_;  // set at construction, then only read

  // What a session changes as it runs, guarded by the controller's lock.
  struct SessionProgress {
    std::chrono::steady_clock::time_point expires_at;
    bool has_countdown = false;
    // Raised by every event stream the session opens; an event of an older one is
    // ignored.
    std::uint64_t stream_gen = 0;
    // When the event stream was lost, and the timer that ends the session once the
    // loss has lasted too long.
    std::optional<std::chrono::steady_clock::time_point> disconnect_start;
    Timer disconnect_timer;
    std::int64_t active_ssh = 0;
    // A stop is under way: the first decisive stop wins.
    bool stop_in_progress = false;
    // Tunnel tasks started and not yet ended, held below kMaxTunnels.
    int tunnels = 0;
  };

  mutable Mutex mu_;
  std::shared_ptr<const InviteRuntime> rt_ VQ_GUARDED_BY(mu_);
  bool generic_mode_ VQ_GUARDED_BY(mu_) = false;
  bool entered_via_interactive_paste_ VQ_GUARDED_BY(mu_) = false;
  UIState state_ VQ_GUARDED_BY(mu_) = UIState::awaiting_invite;
  std::string status_line_ VQ_GUARDED_BY(mu_);
  std::string detail_line_ VQ_GUARDED_BY(mu_);
  std::string invite_error_ VQ_GUARDED_BY(mu_);
  std::int64_t screenshot_count_ VQ_GUARDED_BY(mu_) = 0;
  std::uint64_t screenshot_seq_ VQ_GUARDED_BY(mu_) = 0;
  std::string screenshot_line_ VQ_GUARDED_BY(mu_);
  bool exit_requested_ VQ_GUARDED_BY(mu_) = false;
  std::string deferred_lock_path_ VQ_GUARDED_BY(mu_);
  std::function<void()> lock_release_ VQ_GUARDED_BY(mu_);
  // The latest consent's session, none before the first; kept after it ended.
  std::shared_ptr<const Session> session_ VQ_GUARDED_BY(mu_);
  SessionProgress progress_ VQ_GUARDED_BY(mu_);
  OnChange on_change_ VQ_GUARDED_BY(mu_);
  OnExit on_exit_ VQ_GUARDED_BY(mu_);
  // Counts running tunnel tasks; safe by itself.
  WaitGroup tunnel_wg_;

  // Declared last: destroyed first, so every task is joined while the state it uses
  // still exists.
  TaskGroup tasks_;
};

// A controller for a known invitation, in "awaiting_consent". The invitation is
// validated again and its relay objects are built; the error is the user's message.
Result<std::unique_ptr<Controller>> NewController(std::string state_dir,
                                                  Controller::OnChange on_change,
                                                  Controller::OnExit on_exit,
                                                  const proto::Invitation& invite,
                                                  const ControllerOptions& options = {});

// Reads and checks an invitation file; relay_url and tls_pin come back canonical.
Result<proto::Invitation> LoadInvitation(const std::string& path);

// A controller without invitation, in "awaiting_invite" (generic mode).
std::unique_ptr<Controller> NewGenericController(const ControllerOptions& options = {});
// The start-up failure controller: "fatal_error" with `message` as detail; it offers
// only closing.
std::unique_ptr<Controller> NewFatalController(std::string message);

// The invitation's state directory: $VELMORO_QUIST_HOST_HOME/<peer id> when that is set
// (blanks count as unset), else <user configuration directory>/velmoro-quist-host/<peer
// id>. Creates nothing.
Result<std::string> ResolveHostStateDir(std::string_view peer_id);

}  // namespace vq::hostui
