// Invite intake: the state directory, the three constructors, submissions in generic
// mode, exchanging the invitation and the single-instance lock's bookkeeping.

#include "internal/base/base64url.h"
#include "internal/base/env.h"
#include "internal/base/fs.h"
#include "internal/base/utf8.h"
#include "internal/filelock/filelock.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/proto/invite_code.h"
#include "internal/sshcore/host_key.h"
#include "internal/tlscfg/dialer.h"

namespace vq::hostui {

namespace {

constexpr std::string_view kStatusAwaitingInvite =
    "请粘贴协助者发来的一次性邀请码，或选择本地 invite.json 文件";
constexpr std::string_view kDetailAwaitingInvite =
    "在您核对信息并同意开始前，不会创建任何本地状态目录，也不会连接服务器。";
constexpr std::string_view kStatusAwaitingConsent = "等待您的确认（尚未连接任何服务器）";
constexpr std::string_view kDetailAwaitingConsent =
    "点击「允许并开始本次协助」后才会连接协助服务器并开启限时协助（默认 2 小时）。";

}  // namespace

Result<std::string> ResolveHostStateDir(std::string_view peer_id) {
  const std::string home = env::Get("VELMORO_QUIST_HOST_HOME");
  if (std::string_view trimmed = utf8::TrimSpace(home); !trimmed.empty()) {
    return fs::JoinPath(trimmed, peer_id);
  }
  VQ_ASSIGN_OR_RETURN(std::string config, userConfigDir());
  return fs::JoinPath(fs::JoinPath(config, "velmoro-quist-host"), peer_id);
}

Result<proto::Invitation> LoadInvitation(const std::string& path) {
  VQ_ASSIGN_OR_RETURN(std::string data, readFileAtMost(path, proto::kInviteFileLimit + 1));
  proto::Invitation inv;
  if (auto st = proto::DecodeStrictJSON(data, proto::kInviteFileLimit, inv); !st) {
    return Error::Wrap("邀请文件格式错误: %w", st.error());
  }
  if (auto st = proto::ValidateInvitation(inv, false); !st) {
    return Error::Wrap("邀请文件无效: %w", st.error());
  }
  auto url = proto::ParseServerURL(inv.RelayURL);
  if (!url) return Error::Wrap("邀请文件中继地址非法: %w", url.error());
  auto pin = proto::NormalizePin(inv.TLSPin);
  if (!pin) return Error::Wrap("邀请文件证书指纹非法: %w", pin.error());
  inv.RelayURL = url->String();
  inv.TLSPin = *pin;
  return inv;
}

Result<InviteParts> buildInviteRuntime(const proto::Invitation& invite,
                                       std::chrono::nanoseconds control_limit) {
  InviteParts parts;
  auto blob = base64url::Decode(invite.OperatorPubKey);
  if (!blob) return Error("操作端公钥格式错误");
  auto key_type = sshcore::PublicKeyBlobType(*blob);
  if (!key_type) return Error::Wrap("解析操作端公钥失败: %w", key_type.error());
  if (*key_type != "ssh-ed25519") return Error("操作端公钥算法不受支持（仅支持 ssh-ed25519）");
  parts.op_pub_key = std::move(*blob);

  const std::string override(utf8::TrimSpace(env::Get("VELMORO_QUIST_RELAY_OVERRIDE")));
  VQ_ASSIGN_OR_RETURN(parts.dialer, tlscfg::NewEndpointDialer(invite.RelayURL, "", override, "",
                                                              invite.TLSPin, std::nullopt, true));
  VQ_ASSIGN_OR_RETURN(parts.http_cli, relayproto::NewRelayHTTP(parts.dialer, control_limit));
  return parts;
}

relayproto::HostPeer hostPeer(const InviteRuntime& rt) {
  return {rt.dialer->PrimaryURL().String(), rt.invite.PeerID};
}

Result<std::unique_ptr<Controller>> NewController(std::string state_dir,
                                                  Controller::OnChange on_change,
                                                  Controller::OnExit on_exit,
                                                  const proto::Invitation& invite,
                                                  const ControllerOptions& options) {
  VQ_TRY(proto::ValidateInvitation(invite, false));
  VQ_ASSIGN_OR_RETURN(InviteParts parts,
                      buildInviteRuntime(invite, options.timings.control_request_timeout));
  auto rt = std::make_shared<InviteRuntime>();
  rt->invite = invite;
  rt->state_dir = state_dir;
  rt->state_file = fs::JoinPath(state_dir, "host_state.json");
  rt->dialer = std::move(parts.dialer);
  rt->http_cli = std::move(parts.http_cli);
  rt->op_pub_key = std::move(parts.op_pub_key);

  std::unique_ptr<Controller> c(new Controller(options, true));
  MutexLock lk(c->mu_);
  c->rt_ = std::move(rt);
  c->state_ = UIState::awaiting_consent;
  c->status_line_ = kStatusAwaitingConsent;
  c->detail_line_ = kDetailAwaitingConsent;
  c->on_change_ = std::move(on_change);
  c->on_exit_ = std::move(on_exit);
  return c;
}

std::unique_ptr<Controller> NewGenericController(const ControllerOptions& options) {
  std::unique_ptr<Controller> c(new Controller(options, true));
  MutexLock lk(c->mu_);
  c->generic_mode_ = true;
  c->state_ = UIState::awaiting_invite;
  c->status_line_ = kStatusAwaitingInvite;
  c->detail_line_ = kDetailAwaitingInvite;
  return c;
}

std::unique_ptr<Controller> NewFatalController(std::string message) {
  std::unique_ptr<Controller> c(new Controller(ControllerOptions{}, false));
  MutexLock lk(c->mu_);
  c->state_ = UIState::fatal_error;
  c->status_line_ = "无法启动临时远程协助";
  c->detail_line_ = std::move(message);
  return c;
}

Status Controller::SubmitInviteCode(std::string_view code) {
  auto inv = proto::DecodeInviteCode(code);
  if (!inv) {
    setInviteError(inv.error().message());
    return inv.error();
  }
  return loadGenericInvitation(*inv);
}

Status Controller::SubmitInviteFile(const std::string& path) {
  auto inv = LoadInvitation(path);
  if (!inv) {
    setInviteError(inv.error().message());
    return inv.error();
  }
  return loadGenericInvitation(*inv);
}

void Controller::setInviteError(std::string message) {
  {
    MutexLock lk(mu_);
    if (state_ == UIState::awaiting_invite) invite_error_ = std::move(message);
  }
  notify();
}

Status Controller::loadGenericInvitation(const proto::Invitation& invite) {
  auto dir = ResolveHostStateDir(invite.PeerID);
  if (!dir) {
    setInviteError("无法解析本地状态目录：" + dir.error().message());
    return dir.error();
  }
  std::string lock_path = fs::JoinPath(*dir, "session.lock");
  auto locked = filelock::IsLockedIfExists(lock_path);
  if (!locked) {
    setInviteError("检查单实例锁失败：" + locked.error().message());
    return locked.error();
  }
  if (*locked) {
    setInviteError("该邀请对应的协助窗口已在运行，请关闭原窗口或粘贴新邀请码");
    return filelock::ErrAlreadyLocked;
  }
  auto parts = buildInviteRuntime(invite, timings_.control_request_timeout);
  if (!parts) {
    setInviteError(parts.error().message());
    return parts.error();
  }
  auto rt = std::make_shared<InviteRuntime>();
  rt->invite = invite;
  rt->state_dir = *dir;
  rt->state_file = fs::JoinPath(*dir, "host_state.json");
  rt->dialer = std::move(parts->dialer);
  rt->http_cli = std::move(parts->http_cli);
  rt->op_pub_key = std::move(parts->op_pub_key);
  {
    MutexLock lk(mu_);
    // The window may have moved on while the checks above ran without the lock.
    if (state_ != UIState::awaiting_invite) return Error("当前状态不可载入新邀请");
    rt_ = std::move(rt);
    deferred_lock_path_ = std::move(lock_path);
    entered_via_interactive_paste_ = false;
    invite_error_.clear();
    state_ = UIState::awaiting_consent;
    status_line_ = kStatusAwaitingConsent;
    detail_line_ = kDetailAwaitingConsent;
  }
  notify();
  return Ok();
}

void Controller::ChangeInvite() {
  std::function<void()> release;
  {
    MutexLock lk(mu_);
    if (!generic_mode_ || (state_ != UIState::awaiting_consent &&
                           state_ != UIState::ended_retryable && state_ != UIState::fatal_error)) {
      return;
    }
    release = std::move(lock_release_);
    lock_release_ = nullptr;
    rt_.reset();
    deferred_lock_path_.clear();
    session_.reset();
    entered_via_interactive_paste_ = false;
    invite_error_.clear();
    progress_.active_ssh = 0;
    screenshot_count_ = 0;
    progress_.has_countdown = false;
    screenshot_line_.clear();
    state_ = UIState::awaiting_invite;
    status_line_ = kStatusAwaitingInvite;
    detail_line_ = kDetailAwaitingInvite;
  }
  if (release) release();
  notify();
}

void Controller::SetDeferredLock(std::string path) {
  MutexLock lk(mu_);
  deferred_lock_path_ = std::move(path);
}

void Controller::ReleaseLock() {
  std::function<void()> release;
  {
    MutexLock lk(mu_);
    release = std::move(lock_release_);
    lock_release_ = nullptr;
  }
  if (release) release();
}

}  // namespace vq::hostui
