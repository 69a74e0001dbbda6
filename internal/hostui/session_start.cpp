// Session start-up: consent, the host record, the claim, the session start and the
// local expiry.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/base64url.h"
#include "internal/base/rfc3339.h"
#include "internal/filelock/filelock.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/hostui/host_state.h"
#include "internal/proto/fingerprint.h"
#include "internal/proto/records.h"
#include "internal/proto/ticket.h"
#include "internal/sshcore/host_key.h"
#include "internal/tlscfg/dialer.h"

namespace vq::hostui {

namespace {

// The relay's remainder is read leniently. One beyond what the clock can add (about
// 292 years in nanoseconds) would wrap round into the past and end the session at
// once; it is held at a century instead.
constexpr std::int64_t kLongestRemainderSeconds = 100LL * 365 * 24 * 3600;

}  // namespace

void Controller::ConsentAndStart() {
  std::shared_ptr<const Session> session;
  {
    MutexLock lk(mu_);
    if (state_ != UIState::awaiting_consent && state_ != UIState::ended_retryable) return;
    std::optional<Error> lock_err;
    if (!deferred_lock_path_.empty() && !lock_release_) {
      auto release = filelock::TryAcquire(deferred_lock_path_);
      if (release) {
        lock_release_ = std::move(*release);
      } else {
        lock_err = release.error();
      }
    }
    if (lock_err) {
      state_ = UIState::ended_retryable;
      status_line_ = "本协助包正在另一个实例运行";
      detail_line_ = errors::Is(*lock_err, filelock::ErrAlreadyLocked)
                         ? "本协助包已在另一个窗口运行，请先关闭原窗口后再重试。"
                         : "获取单实例锁失败：" + lock_err->message();
    } else if (auto parts = newSessionParts(ss_); !parts) {
      // Without a kill-on-close job the operator's processes could outlive the
      // session, so none starts.
      state_ = UIState::ended_retryable;
      status_line_ = "本次协助已结束";
      detail_line_ = "创建终端失败：" + parts.error().message();
    } else {
      state_ = UIState::connecting;
      status_line_ = "正在连接协助服务器并开启本次限时协助（默认 2 小时）…";
      detail_line_.clear();
      progress_.has_countdown = false;
      progress_.disconnect_start.reset();
      progress_.stop_in_progress = false;
      auto [ctx, cancel] = WithCancel(life_.first);
      Session s;
      s.token = ctx;
      s.cancel = cancel;
      s.term = std::move(parts->term);
      s.services = std::move(parts->services);
      s.rt = rt_;
      session_ = std::make_shared<const Session>(std::move(s));
      session = session_;
    }
  }
  notify();
  if (session) tasks_.Go([this, session] { runSessionLifecycle(session); });
}

std::shared_ptr<const Session> Controller::advanceSession(
    const std::shared_ptr<const Session>& current, Session next) {
  auto advanced = std::make_shared<const Session>(std::move(next));
  MutexLock lk(mu_);
  if (session_ == current) session_ = advanced;
  return advanced;
}

void Controller::runSessionLifecycle(std::shared_ptr<const Session> session) {
  const Context token = session->token;
  const std::shared_ptr<const InviteRuntime> rt = session->rt;
  auto ended = [&](std::string text) { transitionEndedRetryable(token, std::move(text)); };
  auto fatal = [&](std::string text) { transitionFatal(token, std::move(text)); };
  const proto::Invitation& inv = rt->invite;

  auto loaded = loadHostState(rt->state_file);
  if (!loaded) return ended("读取本地状态失败，请重试：" + loaded.error().message());
  HostState record;
  if (loaded->found) {
    record = loaded->state;
    if (auto st = verifyHostStateBinding(record, inv); !st) {
      return fatal(
          "检测到本机已有同编号的历史协助记录，但与当前邀请的服务器、证书指纹或校验信息不一致（" +
          st.error().message() + "），已安全拒绝复用并保留原记录。请联系协助者重新签发新的邀请。");
    }
    if (record.HostToken.empty()) {
      return fatal(
          "检测到本机已有同编号的历史协助记录但凭据不完整，已安全拒绝覆盖。请联系协助者重新签发新"
          "的邀请。");
    }
  } else {
    auto host_token = proto::RandomToken(32);
    if (!host_token) return ended("生成本机令牌失败：" + host_token.error().message());
    auto fp = proto::ComputeInviteFingerprint(inv);
    if (!fp) return ended("计算邀请绑定指纹失败：" + fp.error().message());
    record.PeerID = inv.PeerID;
    auto url = proto::ParseServerURL(inv.RelayURL);
    record.RelayURL = url ? url->String() : inv.RelayURL;
    auto pin = proto::NormalizePin(inv.TLSPin);
    record.TLSPin = pin ? *pin : std::string();
    record.InviteFingerprint = *fp;
    record.HostToken = *host_token;
    record.Claimed = false;
    record.LastSessionSeq = 0;
    if (auto st = saveHostState(rt->state_file, record); !st) {
      return ended("保存本地登记状态失败：" + st.error().message());
    }
  }
  const std::string host_token = record.HostToken;
  {
    Session next = *session;
    next.host_token = host_token;
    session = advanceSession(session, std::move(next));
  }

  if (!record.Claimed) {
    auto claim = relayproto::PostHostClaim(token, *rt->http_cli, hostPeer(*rt),
                                           rt->invite.ClaimToken, host_token);
    if (token.Done()) return;
    if (!claim) return ended(tlscfg::FriendlyNetError(claim.error()));
    if (claim->status != 200) return handleControlError(token, claim->status, claim->code);
    record.Claimed = true;
    if (auto st = saveHostState(rt->state_file, record); !st) {
      return ended("更新本地登记状态失败：" + st.error().message());
    }
  }

  ++record.LastSessionSeq;
  if (auto st = saveHostState(rt->state_file, record); !st) {
    return ended("保存会话序号失败：" + st.error().message());
  }
  const std::int64_t seq = record.LastSessionSeq;

  // One call makes the key pair and the signer the SSH server uses.
  auto signer = sshcore::HostKey::Generate();
  if (!signer) return ended("生成临时主机密钥失败");
  auto session_id = proto::RandomID(16);
  if (!session_id) return ended("生成会话标识失败");

  proto::SessionTicket ticket;
  ticket.Protocol = std::string(proto::kTicketProtocol);
  ticket.SessionID = *session_id;
  ticket.SessionSeq = seq;
  ticket.HostPubKey = base64url::Encode((*signer)->PublicBlob());
  ticket.HostOS = std::string(proto::kTicketHostOS);
  ticket.HostArch = std::string(proto::kTicketHostArch);
  ticket.ExpiresAt = rfc3339::FormatUTC(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(timings_.session_duration));
  auto cipher = proto::EncryptTicket(inv.PairKey, inv.PeerID, ticket);
  if (!cipher) return ended("加密会话票据失败：" + cipher.error().message());

  {
    Session next = *session;
    next.session_id = *session_id;
    next.session_seq = seq;
    next.signer = *signer;
    session = advanceSession(session, std::move(next));
  }

  const std::int64_t duration_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(timings_.session_duration).count();
  auto start = relayproto::PostSessionStart(token, *rt->http_cli, hostPeer(*rt), host_token,
                                            *session_id, seq, duration_seconds, *cipher);
  if (token.Done()) return;
  if (!start) return ended(tlscfg::FriendlyNetError(start.error()));
  if (start->status != 200) return handleControlError(token, start->status, start->code);

  std::chrono::nanoseconds remaining =
      std::chrono::seconds(std::min(start->resp.RemainingSeconds, kLongestRemainderSeconds));
  if (start->resp.RemainingSeconds <= 0) remaining = timings_.session_duration;
  const auto expires_at = clock_->Now() + remaining;
  {
    // No notification: the countdown shows at the next redraw, normally the one the
    // relay's "ready" causes.
    MutexLock lk(mu_);
    progress_.expires_at = expires_at;
    progress_.has_countdown = true;
  }
  tasks_.Go([this, token, expires_at] { watchLocalExpiry(token, expires_at); });

  runSSELoop(session);
}

void Controller::watchLocalExpiry(const Context& token,
                                  std::chrono::steady_clock::time_point expires_at) {
  if (clock_->WaitUntil(token, expires_at)) triggerAutoStop(std::string(kExpiredText));
}

}  // namespace vq::hostui
