// Stopping: the user's stop, the host's own stop, the teardown, the session end
// request, and the transitions that end a session at once.
#include <fmt/format.h>

#include <optional>

#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"

namespace vq::hostui {

namespace {

constexpr std::string_view kUserStopDetail =
    "本次协助已断开，所有连接和终端已关闭。删除客户端即可彻底停止使用；如需清理本机登记记录，可"
    "按《先读我》删除本地状态目录。";
constexpr std::string_view kEndedStatus = "本次协助已结束";

// The session's token fires first, then its terminal closes; neither with the
// controller's lock held.
void endTasksAndTerminal(const Session* session) {
  if (session == nullptr) return;
  session->cancel();
  if (session->term) closeTerminal(session->term);
}

}  // namespace

Controller::~Controller() {
  // No timer callback may start once the members it uses begin to go.
  gate_->Close();
  std::shared_ptr<execpty::Terminal> term;
  std::function<void()> release;
  {
    MutexLock lk(mu_);
    if (session_) term = session_->term;
    progress_.disconnect_timer.Stop();
    release = std::move(lock_release_);
    lock_release_ = nullptr;
  }
  life_.second();
  if (term) closeTerminal(term);
  tasks_.Wait();
  // The lock belongs to this controller; a program that ends without ReleaseLock
  // leaves it to the system, but a controller that goes must not keep it.
  if (release) release();
}

void Controller::Stop(bool exit) {
  OnExit on_exit;
  bool exited = false;
  std::shared_ptr<const Session> session;
  {
    MutexLock lk(mu_);
    switch (state_) {
      case UIState::awaiting_invite:
      case UIState::awaiting_consent:
      case UIState::ended_retryable:
      case UIState::fatal_error:
        if (!exit) return;
        state_ = UIState::exited;
        status_line_.clear();
        detail_line_.clear();
        exit_requested_ = true;
        on_exit = on_exit_;
        exited = true;
        break;
      case UIState::exited:
        return;
      case UIState::connecting:
      case UIState::waiting:
      case UIState::assisting:
      case UIState::reconnecting:
      case UIState::stopping:
        if (exit) exit_requested_ = true;
        // The running stop sees exitRequested when it finishes.
        if (progress_.stop_in_progress) return;
        progress_.stop_in_progress = true;
        state_ = UIState::stopping;
        status_line_ = "正在断开连接并关闭全部终端…";
        detail_line_.clear();
        progress_.has_countdown = false;
        session = session_;
        break;
    }
  }
  notify();
  if (exited) {
    if (on_exit) on_exit();
    return;
  }
  tasks_.Go([this, session, exit] {
    finishStopping(session, std::string(kUserStopDetail),
                   exit ? StopEnd::exited : StopEnd::ended_retryable);
  });
}

void Controller::triggerAutoStop(std::string detail) {
  std::shared_ptr<const Session> session;
  {
    MutexLock lk(mu_);
    if (progress_.stop_in_progress || !sessionRunning(state_)) return;
    progress_.stop_in_progress = true;
    state_ = UIState::stopping;
    status_line_ = "正在自动断开连接…";
    progress_.has_countdown = false;
    session = session_;
  }
  notify();
  tasks_.Go([this, session, detail = std::move(detail)] {
    finishStopping(session, detail, StopEnd::ended_retryable);
  });
}

void Controller::finishStopping(std::shared_ptr<const Session> session, std::string detail,
                                StopEnd end) {
  endTasksAndTerminal(session.get());

  // The relay is told, and the tunnels are waited for, together and for a bounded
  // time on the controller's clock: a relay that never answers must not hold the
  // user's stop. Both waits end early when the controller goes.
  const auto deadline = clock_->Now() + timings_.teardown_wait;
  std::optional<Context> end_sent;
  if (session && !session->session_id.empty() && !session->host_token.empty() && session->rt) {
    auto [sent, mark_sent] = WithCancel(life_.first);
    end_sent = sent;
    tasks_.Go([this, session, mark_sent = mark_sent] {
      // A token of its own: the session's has fired already.
      auto [token, cancel_end] = WithTimeout(life_.first, timings_.session_end_timeout);
      (void)relayproto::PostSessionEnd(token, *session->rt->http_cli, hostPeer(*session->rt),
                                       session->host_token, session->session_id);
      cancel_end();
      mark_sent();
    });
  }
  (void)clock_->WaitUntil(tunnel_wg_.Idle(life_.first), deadline);
  if (end_sent) (void)clock_->WaitUntil(*end_sent, deadline);

  OnExit on_exit;
  bool exits;
  {
    MutexLock lk(mu_);
    progress_.stop_in_progress = false;
    progress_.active_ssh = 0;
    progress_.disconnect_timer.Stop();
    progress_.disconnect_timer = Timer();
    exits = end == StopEnd::exited || exit_requested_;
    on_exit = on_exit_;
    if (exits) {
      state_ = UIState::exited;
    } else {
      state_ = UIState::ended_retryable;
      status_line_ = kEndedStatus;
      detail_line_ = std::move(detail);
    }
  }
  notify();
  if (exits && on_exit) on_exit();
}

void Controller::handleControlError(const Context& token, int status, std::string_view code) {
  if (token.Done()) return;
  constexpr std::string_view kResend = "，请联系协助者重新发送新的协助包。";
  if (status == 401) {
    return transitionFatal(token, fmt::format("协助包凭证无效或已被吊销{}", kResend));
  }
  if (status == 410 && code == "peer_revoked") {
    return transitionFatal(token, fmt::format("此协助包已被撤回失效{}", kResend));
  }
  if (status == 410 && code == "invite_expired") {
    return transitionFatal(token, fmt::format("此一次性协助邀请已过期{}", kResend));
  }
  if (status == 409 && code == "invite_already_claimed") {
    return transitionFatal(token, fmt::format("此协助包已在其他电脑登记使用{}", kResend));
  }
  if (status == 410 && code == "session_not_active") {
    return transitionEndedRetryable(token, "本次会话已结束或已过期，您可以按提示重新开始协助。");
  }
  transitionEndedRetryable(
      token, fmt::format("协助服务器暂不可用（HTTP {} {}），请稍后重试。", status, code));
}

void Controller::transitionEndedRetryable(const Context& token, std::string detail) {
  if (token.Done()) return;
  std::shared_ptr<const Session> session;
  {
    MutexLock lk(mu_);
    if (progress_.stop_in_progress || state_ == UIState::exited) return;
    session = session_;
    state_ = UIState::ended_retryable;
    status_line_ = kEndedStatus;
    detail_line_ = std::move(detail);
    progress_.has_countdown = false;
    progress_.active_ssh = 0;
  }
  endTasksAndTerminal(session.get());
  notify();
}

void Controller::transitionFatal(const Context& token, std::string detail) {
  if (token.Done()) return;
  std::shared_ptr<const Session> session;
  {
    MutexLock lk(mu_);
    if (state_ == UIState::exited) return;
    session = session_;
    state_ = UIState::fatal_error;
    status_line_ = "协助包已永久失效";
    detail_line_ = std::move(detail);
    progress_.has_countdown = false;
    progress_.active_ssh = 0;
  }
  endTasksAndTerminal(session.get());
  notify();
}

}  // namespace vq::hostui
