// Stopping: the user's stop, the host's own stop, the teardown, the session end
// request, and the transitions that end a session at once.
#include <fmt/format.h>

#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/proto/records.h"
#include "internal/tlscfg/dialer.h"

namespace vq::hostui {

namespace {

constexpr std::string_view kUserStopDetail =
    "本次协助已断开，所有连接和终端已关闭。删除客户端即可彻底停止使用；如需清理本机登记记录，可"
    "按《先读我》删除本地状态目录。";
constexpr std::string_view kEndedStatus = "本次协助已结束";

bool sessionRunning(UIState s) {
  return s == UIState::connecting || s == UIState::waiting || s == UIState::assisting ||
         s == UIState::reconnecting;
}

// A one-shot signal that can be waited for with a deadline.
struct DoneSignal {
  Mutex mu;
  CondVar cv;
  bool done VQ_GUARDED_BY(mu) = false;
  void Set() {
    MutexLock lk(mu);
    done = true;
    cv.NotifyAll();
  }
  void WaitUntil(std::chrono::steady_clock::time_point t) {
    MutexLock lk(mu);
    cv.WaitUntil(mu, t, [&]() VQ_REQUIRES(mu) { return done; });
  }
};

Status postSessionEnd(const Context& token, const InviteRuntime& rt, const std::string& hostToken,
                      const std::string& sessionID) {
  proto::HostSessionEndRequest req{rt.invite.PeerID, sessionID};
  VQ_ASSIGN_OR_RETURN(
      RelayReply reply,
      rt.httpCli->Do(
          token, "POST", rt.dialer->PrimaryURL().String() + "/v1/host/sessions/end",
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + hostToken}},
          proto::EncodeJSON(req)));
  reply.body->Close();
  return Ok();
}

}  // namespace

Controller::~Controller() {
  // No timer callback may start once the members it uses begin to go.
  gate_->Close();
  std::shared_ptr<SessionTerminal> term;
  std::function<void()> release;
  {
    MutexLock lk(mu_);
    term = term_;
    disconnectTimer_.Stop();
    release = std::move(lockRelease_);
    lockRelease_ = nullptr;
  }
  life_.second();
  if (term) closeTerminal(term);
  tasks_.Wait();
  // The lock belongs to this controller; a program that ends without ReleaseLock
  // leaves it to the system, but a controller that goes must not keep it.
  if (release) release();
}

void Controller::Stop(bool exit) {
  OnExit onExit;
  bool exited = false;
  std::optional<CancelFunc> cancel;
  std::shared_ptr<SessionTerminal> term;
  std::string sessionID, hostToken;
  std::shared_ptr<const InviteRuntime> rt;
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
        exited = true;
        break;
      case UIState::exited:
        return;
      case UIState::connecting:
      case UIState::waiting:
      case UIState::assisting:
      case UIState::reconnecting:
      case UIState::stopping:
        if (exit) exitRequested_ = true;
        // The running stop sees exitRequested when it finishes.
        if (stopInProg_) return;
        stopInProg_ = true;
        state_ = UIState::stopping;
        statusLine_ = "正在断开连接并关闭全部终端…";
        detailLine_.clear();
        hasCountdown_ = false;
        cancel = sessCancel_;
        term = term_;
        sessionID = sessionID_;
        hostToken = hostToken_;
        rt = rt_;
        break;
    }
  }
  notify();
  if (exited) {
    if (onExit) onExit();
    return;
  }
  tasks_.Go([this, cancel, term, sessionID, hostToken, rt, exit] {
    finishStopping(cancel, term, sessionID, hostToken, rt, std::string(kUserStopDetail), exit);
  });
}

void Controller::triggerAutoStop(std::string detail) {
  std::optional<CancelFunc> cancel;
  std::shared_ptr<SessionTerminal> term;
  std::string sessionID, hostToken;
  std::shared_ptr<const InviteRuntime> rt;
  {
    MutexLock lk(mu_);
    if (stopInProg_ || !sessionRunning(state_)) return;
    stopInProg_ = true;
    state_ = UIState::stopping;
    statusLine_ = "正在自动断开连接…";
    hasCountdown_ = false;
    cancel = sessCancel_;
    term = term_;
    sessionID = sessionID_;
    hostToken = hostToken_;
    rt = rt_;
  }
  notify();
  tasks_.Go([this, cancel, term, sessionID, hostToken, rt, detail = std::move(detail)] {
    finishStopping(cancel, term, sessionID, hostToken, rt, detail, false);
  });
}

void Controller::finishStopping(std::optional<CancelFunc> cancel,
                                std::shared_ptr<SessionTerminal> term, std::string sessionID,
                                std::string hostToken, std::shared_ptr<const InviteRuntime> rt,
                                std::string detail, bool exit) {
  if (cancel) (*cancel)();
  if (term) closeTerminal(term);

  // The relay is told, and the tunnels are waited for, together and for a bounded
  // time: a relay that never answers must not hold the user's stop.
  const auto deadline = std::chrono::steady_clock::now() + timings_.teardownWait;
  std::shared_ptr<DoneSignal> endSent;
  if (!sessionID.empty() && !hostToken.empty() && rt) {
    endSent = std::make_shared<DoneSignal>();
    tasks_.Go([this, rt, hostToken, sessionID, endSent] {
      // A token of its own: the session's has fired already.
      auto [token, cancelEnd] = WithTimeout(life_.first, timings_.sessionEndTimeout);
      (void)postSessionEnd(token, *rt, hostToken, sessionID);
      cancelEnd();
      endSent->Set();
    });
  }
  (void)tunnelWG_.WaitFor(deadline - std::chrono::steady_clock::now());
  if (endSent) endSent->WaitUntil(deadline);

  OnExit onExit;
  bool exits;
  {
    MutexLock lk(mu_);
    stopInProg_ = false;
    activeSSH_ = 0;
    sessionID_.clear();
    disconnectTimer_.Stop();
    disconnectTimer_ = Timer();
    exits = exit || exitRequested_;
    onExit = onExit_;
    if (exits) {
      state_ = UIState::exited;
    } else {
      state_ = UIState::ended_retryable;
      statusLine_ = kEndedStatus;
      detailLine_ = std::move(detail);
    }
  }
  notify();
  if (exits && onExit) onExit();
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
  std::optional<CancelFunc> cancel;
  std::shared_ptr<SessionTerminal> term;
  {
    MutexLock lk(mu_);
    if (stopInProg_ || state_ == UIState::exited) return;
    cancel = sessCancel_;
    term = term_;
    state_ = UIState::ended_retryable;
    statusLine_ = kEndedStatus;
    detailLine_ = std::move(detail);
    hasCountdown_ = false;
    activeSSH_ = 0;
  }
  if (cancel) (*cancel)();
  if (term) closeTerminal(term);
  notify();
}

void Controller::transitionFatal(const Context& token, std::string detail) {
  if (token.Done()) return;
  std::optional<CancelFunc> cancel;
  std::shared_ptr<SessionTerminal> term;
  {
    MutexLock lk(mu_);
    if (state_ == UIState::exited) return;
    cancel = sessCancel_;
    term = term_;
    state_ = UIState::fatal_error;
    statusLine_ = "协助包已永久失效";
    detailLine_ = std::move(detail);
    hasCountdown_ = false;
    activeSSH_ = 0;
  }
  if (cancel) (*cancel)();
  if (term) closeTerminal(term);
  notify();
}

}  // namespace vq::hostui
