// Internals shared by the controller's source files; not for other modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/paths.h"
#include "internal/proto/invitation.h"
#include "internal/relayproto/host_api.h"
#include "internal/relayproto/http.h"

namespace vq::sshcore {
class HostKey;
struct SessionServices;
}  // namespace vq::sshcore
namespace vq::execpty {
class Terminal;
}

namespace vq::hostui {

// The invitation in use and what intake built from it. Replaced as a whole, under the
// controller's lock, only while no session runs; a session keeps its own reference,
// so its tasks read it without the lock.
struct InviteRuntime {
  proto::Invitation invite;
  std::string state_dir;
  std::string state_file;
  std::shared_ptr<tlscfg::EndpointDialer> dialer;
  std::shared_ptr<relayproto::RelayHTTP> http_cli;  // control requests, with their overall limit
  std::string op_pub_key;                           // the operator's ed25519 key, SSH wire form
};

// The operator key, dialer and control client of an invitation.
struct InviteParts {
  std::string op_pub_key;
  std::shared_ptr<tlscfg::EndpointDialer> dialer;
  std::shared_ptr<relayproto::RelayHTTP> http_cli;
};
Result<InviteParts> buildInviteRuntime(const proto::Invitation& invite,
                                       std::chrono::nanoseconds control_limit);

// Whom the invitation's requests go to at the relay (intake.cpp).
relayproto::HostPeer hostPeer(const InviteRuntime& rt);

// One consent: what its tasks share and what ending it needs. Never changed once
// made: consent makes it with the token, the terminal and the invitation, and the
// session task replaces it (under the controller's lock) by a copy that adds what it
// learnt, the host token first, then the session's identity and key. A stop takes
// the pointer under the lock and works on it without.
struct Session {
  Context token;
  CancelFunc cancel;
  std::shared_ptr<execpty::Terminal> term;
  // What its SSH connections serve, over `term`.
  std::shared_ptr<const sshcore::SessionServices> services;
  std::shared_ptr<const InviteRuntime> rt;
  std::string host_token;  // empty until the host record is read
  std::string session_id;  // empty until the ticket is sealed
  std::int64_t session_seq = 0;
  std::shared_ptr<sshcore::HostKey> signer;
};

// The terminal of one consent, with the job that takes its processes down, and what
// the session's SSH connections serve over it and `screenshots` (which may be null),
// all in the user's home directory (session_services.cpp).
struct SessionParts {
  std::shared_ptr<execpty::Terminal> term;
  std::shared_ptr<const sshcore::SessionServices> services;
};
Result<SessionParts> newSessionParts(std::shared_ptr<screenshot::Service> screenshots);
// Ends the shell and its processes; bounded, and fine more than once.
void closeTerminal(const std::shared_ptr<execpty::Terminal>& term);

// The controller's screenshot service, reporting every outcome to `on_event`
// (session_services.cpp).
using ScreenshotEventFn =
    std::function<void(bool ok, std::string_view code, std::chrono::system_clock::time_point)>;
std::shared_ptr<screenshot::Service> newScreenshotService(const ControllerOptions& options,
                                                          ScreenshotEventFn on_event);

// Runs timer callbacks only while the controller lives: the destructor closes the
// gate, waiting for a callback that is running.
struct CallbackGate {
  Mutex mu;
  bool open VQ_GUARDED_BY(mu) = true;
  template <typename F>
  void Run(F&& f) {
    MutexLock lk(mu);
    if (open) f();
  }
  void Close() {
    MutexLock lk(mu);
    open = false;
  }
};

// Tunnels being set up or served at once. The operator's side makes a few
// connections at a time; a "dial" beyond this is dropped before anything is opened,
// so that a relay cannot make the host hold descriptors and threads without limit.
constexpr int kMaxTunnels = 32;

// The detail lines of the page after a session, for the endings that more than one
// file of the controller reaches.
inline constexpr std::string_view kLossText =
    "网络持续中断满 45 秒，已自动断开协助。请检查网络后重新开启。";
inline constexpr std::string_view kExpiredText = "本次协助授权已到期自动结束。";
inline constexpr std::string_view kRevokedText =
    "协助包已被撤回失效，已立即断开所有连接。如需协助请联系协助者重发新包。";

// States in which a session is running and the event stream may move it.
inline bool sessionRunning(UIState s) {
  return s == UIState::connecting || s == UIState::waiting || s == UIState::assisting ||
         s == UIState::reconnecting;
}

}  // namespace vq::hostui
