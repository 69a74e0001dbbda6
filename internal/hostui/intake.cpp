// Invite intake: the state directory, the three constructors, submissions in generic
// mode, exchanging the invitation and the single-instance lock's bookkeeping.
#include <cstdlib>
#include <filesystem>

#include "internal/base/utf8.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"

namespace vq::hostui {

namespace {

constexpr std::string_view kStatusAwaitingInvite =
    "请粘贴协助者发来的一次性邀请码，或选择本地 invite.json 文件";
constexpr std::string_view kDetailAwaitingInvite =
    "在您核对信息并同意开始前，不会创建任何本地状态目录，也不会连接服务器。";

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  fs::path p(std::u8string(a.begin(), a.end()));
  p /= fs::path(std::u8string(b.begin(), b.end()));
  std::u8string s = p.lexically_normal().u8string();
  // A directory joined with a name never keeps a trailing separator.
  while (s.size() > 1 && (s.back() == u8'/' || s.back() == u8'\\') && s[s.size() - 2] != u8':') {
    s.pop_back();
  }
  return std::string(s.begin(), s.end());
}

Result<std::string> ResolveHostStateDir(std::string_view peerID) {
  const char* home = std::getenv("VELMORO_QUIST_HOST_HOME");
  if (home != nullptr) {
    std::string_view trimmed = utf8::TrimSpace(home);
    if (!trimmed.empty()) return joinPath(trimmed, peerID);
  }
  VQ_ASSIGN_OR_RETURN(std::string config, userConfigDir());
  return joinPath(joinPath(config, "velmoro-quist-host"), peerID);
}

std::unique_ptr<Controller> NewGenericController(const Timings& timings) {
  std::unique_ptr<Controller> c(new Controller(timings));
  MutexLock lk(c->mu_);
  c->genericMode_ = true;
  c->state_ = UIState::awaiting_invite;
  c->statusLine_ = kStatusAwaitingInvite;
  c->detailLine_ = kDetailAwaitingInvite;
  return c;
}

std::unique_ptr<Controller> NewFatalController(std::string message) {
  std::unique_ptr<Controller> c(new Controller(Timings{}));
  MutexLock lk(c->mu_);
  c->state_ = UIState::fatal_error;
  c->statusLine_ = "无法启动临时远程协助";
  c->detailLine_ = std::move(message);
  return c;
}

Status Controller::SubmitInviteCode(std::string_view) {
  // Interim: invite codes are decoded once the invitation records are available.
  return Error("invite codes are not supported by this build yet");
}

Status Controller::SubmitInviteFile(const std::string&) {
  return Error("invitation files are not supported by this build yet");
}

void Controller::ChangeInvite() {
  std::function<void()> release;
  {
    MutexLock lk(mu_);
    if (!genericMode_ || (state_ != UIState::awaiting_consent &&
                          state_ != UIState::ended_retryable && state_ != UIState::fatal_error)) {
      return;
    }
    release = std::move(lockRelease_);
    lockRelease_ = nullptr;
    rt_.reset();
    deferredLockPath_.clear();
    enteredViaInteractivePaste_ = false;
    inviteError_.clear();
    activeSSH_ = 0;
    screenshotCount_ = 0;
    hasCountdown_ = false;
    screenshotLine_.clear();
    state_ = UIState::awaiting_invite;
    statusLine_ = kStatusAwaitingInvite;
    detailLine_ = kDetailAwaitingInvite;
  }
  if (release) release();
  notify();
}

void Controller::SetDeferredLock(std::string path) {
  MutexLock lk(mu_);
  deferredLockPath_ = std::move(path);
}

void Controller::ReleaseLock() {
  std::function<void()> release;
  {
    MutexLock lk(mu_);
    release = std::move(lockRelease_);
    lockRelease_ = nullptr;
  }
  if (release) release();
}

}  // namespace vq::hostui
