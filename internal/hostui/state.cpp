// Controller state, the snapshot handed to the window, and change notification.
#include <fmt/format.h>

#include "internal/base/rfc3339.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"

namespace vq::hostui {

namespace {

constexpr std::string_view kNoticeIdle =
    "允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图（默认限时 2 "
    "小时，到期自动断开）；期间可能看到敏感数据，但不会私自收集或外传，如发生单张截图窗口下方"
    "会显示一行状态。如介意请直接关闭并删除本程序；协助中途可随时点击「停止协助」或关闭窗口立即"
    "断开。";
constexpr std::string_view kNoticeActive =
    "当前已开启限时远程协助，允许后无需再次确认，协助者可直接操作命令行、互传文件与按需单张截图"
    "（可能看到敏感数据，但不会私自收集或外传）；中途可随时点击「停止协助并断开」或关闭窗口立即"
    "断开连接。";

struct ActionFlags {
  bool consent, restart, stop, close, change_invite, enter_new_invite;
};

// Which actions each state admits; "generic" cells take genericMode.
ActionFlags flagsFor(UIState s, bool generic) {
  switch (s) {
    case UIState::awaiting_invite:
      return {false, false, false, true, false, false};
    case UIState::awaiting_consent:
      return {true, false, false, true, generic, false};
    case UIState::connecting:
    case UIState::waiting:
    case UIState::assisting:
    case UIState::reconnecting:
      return {false, false, true, false, false, false};
    case UIState::ended_retryable:
      return {false, true, false, true, generic, false};
    case UIState::fatal_error:
      return {false, false, false, true, false, generic};
    case UIState::stopping:
    case UIState::exited:
      break;
  }
  return {false, false, false, false, false, false};
}

}  // namespace

std::string_view UIStateName(UIState s) {
  switch (s) {
    case UIState::awaiting_invite:
      return "awaiting_invite";
    case UIState::awaiting_consent:
      return "awaiting_consent";
    case UIState::connecting:
      return "connecting";
    case UIState::waiting:
      return "waiting";
    case UIState::assisting:
      return "assisting";
    case UIState::reconnecting:
      return "reconnecting";
    case UIState::stopping:
      return "stopping";
    case UIState::ended_retryable:
      return "ended_retryable";
    case UIState::fatal_error:
      return "fatal_error";
    case UIState::exited:
      return "exited";
  }
  return "";
}

std::string FormatCountdown(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const std::int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{:02d}:{:02d}:{:02d}", h, m, sec);
  return fmt::format("{:02d}:{:02d}", m, sec);
}

Controller::Controller(const ControllerOptions& options, bool with_screenshots)
    : timings_(options.timings),
      clock_(options.clock ? options.clock : SystemClock()),
      life_(WithCancel(Context())),
      gate_(std::make_shared<CallbackGate>()) {
  // Every connection and child process of a session is written to from here on.
  ignoreBrokenPipes();
  if (with_screenshots) {
    ss_ = newScreenshotService(
        options, [this](bool ok, std::string_view code, std::chrono::system_clock::time_point at) {
          onScreenshotEvent(ok, code, at);
        });
  }
}

void Controller::SetCallbacks(OnChange on_change, OnExit on_exit) {
  MutexLock lk(mu_);
  on_change_ = std::move(on_change);
  on_exit_ = std::move(on_exit);
}

hostui::Snapshot Controller::Snapshot() const {
  MutexLock lk(mu_);
  return snapshotLocked();
}

hostui::Snapshot Controller::snapshotLocked() const {
  hostui::Snapshot s;
  s.State = state_;
  s.GenericMode = generic_mode_;
  s.EnteredViaInteractivePaste = entered_via_interactive_paste_;
  if (rt_) {
    s.Alias = rt_->invite.Alias;
    s.PeerID = rt_->invite.PeerID;
    s.ExpiresAtDisplay = proto::FormatBeijingTime(rt_->invite.ExpiresAt);
    if (!rt_->invite.ExpiresAt.empty()) {
      // Exactly as stored: an expiry with stray blanks is no time to warn about.
      auto t = rfc3339::Parse(rt_->invite.ExpiresAt);
      s.ExpiredWarning = t.has_value() && std::chrono::system_clock::now() > *t;
    }
  }
  switch (state_) {
    case UIState::awaiting_invite:
    case UIState::awaiting_consent:
    case UIState::ended_retryable:
      s.Notice = kNoticeIdle;
      break;
    default:
      s.Notice = kNoticeActive;
  }
  s.StatusLine = status_line_;
  s.DetailLine = detail_line_;
  s.InviteError = invite_error_;
  if (progress_.has_countdown) {
    auto left = progress_.expires_at - clock_->Now();
    s.Remaining = left > std::chrono::nanoseconds::zero()
                      ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                      : std::chrono::nanoseconds::zero();
  }
  s.HasCountdown = progress_.has_countdown;
  s.ScreenshotLine = screenshot_line_;
  s.ScreenshotCount = screenshot_count_;
  s.ScreenshotSeq = screenshot_seq_;
  s.ActiveSSH = progress_.active_ssh;
  const ActionFlags f = flagsFor(state_, generic_mode_);
  s.CanConsent = f.consent;
  s.CanRestart = f.restart;
  s.CanStop = f.stop;
  s.CanClose = f.close;
  s.CanChangeInvite = f.change_invite;
  s.CanEnterNewInvite = f.enter_new_invite;
  s.ExitRequested = exit_requested_;
  return s;
}

void Controller::notify() {
  hostui::Snapshot s;
  OnChange cb;
  {
    MutexLock lk(mu_);
    s = snapshotLocked();
    cb = on_change_;
  }
  if (cb) cb(s);
}

void Controller::onScreenshotEvent(bool ok, std::string_view code,
                                   std::chrono::system_clock::time_point captured_at) {
  {
    MutexLock lk(mu_);
    ++screenshot_seq_;
    if (ok) {
      ++screenshot_count_;
      screenshot_line_ =
          fmt::format("最近截图：{}（共 {} 次）", localClockText(captured_at), screenshot_count_);
    } else if (code == "screenshot_busy") {
      screenshot_line_ = "协助者请求截图过于频繁（间隔需满 1 秒），已自动拒绝";
    } else if (code == "screenshot_unsupported") {
      screenshot_line_ = "协助者请求截图，当前系统环境不支持截图（无图形界面或缺少截图工具）";
    } else {
      screenshot_line_ = "协助者请求截图，但本次抓图未成功（不影响命令行与文件协助）";
    }
  }
  notify();
}

}  // namespace vq::hostui
