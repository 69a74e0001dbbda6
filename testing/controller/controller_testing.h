// Fixtures for the controller's tests: a scratch directory, environment variables
// restored afterwards, operator keys, invitations and a recorder of snapshots.
#pragma once

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base64url.h"
#include "internal/base/mutex.h"
#include "internal/hostui/controller.h"
#include "internal/operatorlib/operatorlib.h"
#include "testing/env/env_guard.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::hostui::testing {

using ::vq::testing::TempDir;

using ::vq::testing::EnvGuard;

// The controller's durations divided by `by`, in the proportions of the real ones
// (35 s of silence, 45 s of loss, waits of 0.5 s doubling below 3 s, 2 s for a stop).
// The limits on a request or a silence never drop below `floor`: a loaded machine
// needs that long to answer at all. The session's length stays as it is. A test then
// sets the durations that its case is about.
inline Timings ScaledTimings(int by, std::chrono::nanoseconds floor = std::chrono::seconds(1)) {
  Timings t;
  auto limit = [&](std::chrono::nanoseconds d) { return std::max(d / by, floor); };
  t.sse_read_timeout = limit(t.sse_read_timeout);
  t.disconnect_cutoff = limit(t.disconnect_cutoff);
  t.teardown_wait = limit(t.teardown_wait);
  t.session_end_timeout = limit(t.session_end_timeout);
  t.control_request_timeout = limit(t.control_request_timeout);
  t.reconnect_first_wait /= by;
  t.reconnect_double_below /= by;
  t.broken_stream_wait /= by;
  return t;
}

// The detail lines of the page after a session, as the user reads them: written out
// once for every test, not taken from the controller's code, which they check.
namespace ending {
inline constexpr char kUserStop[] =
    "本次协助已断开，所有连接和终端已关闭。删除客户端即可彻底停止使用；如需清理本机登记记录，可"
    "按《先读我》删除本地状态目录。";
inline constexpr char kExpired[] = "本次协助授权已到期自动结束。";
inline constexpr char kLoss[] = "网络持续中断满 45 秒，已自动断开协助。请检查网络后重新开启。";
inline constexpr char kStoppedByOperator[] =
    "协助者已结束本次协助会话，所有连接和终端已关闭。如需重新协助请点击「重新开始」，或关闭窗口"
    "并删除本程序。";
inline constexpr char kGenericEnd[] = "本次协助会话已结束，所有连接和终端已关闭。";
}  // namespace ending

// An SSH key made by the SSH library: its public wire form as Base64url, and the
// private key in OpenSSH's file format.
struct SSHKey {
  std::string pub_b64;
  std::string blob;
  ssh_key key = nullptr;
  SSHKey(const SSHKey&) = delete;
  SSHKey& operator=(const SSHKey&) = delete;
  explicit SSHKey(enum ssh_keytypes_e type = SSH_KEYTYPE_ED25519, int bits = 0) {
    if (ssh_pki_generate(type, bits, &key) != SSH_OK) ADD_FAILURE() << "ssh_pki_generate";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
      std::string t(b64);
      ssh_string_free_char(b64);
      while (!t.empty() && t.back() == '=') t.pop_back();
      for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
      blob = base64url::Decode(t).value_or("");
    }
    pub_b64 = base64url::Encode(blob);
  }
  ~SSHKey() { ssh_key_free(key); }
  // Writes the private key for the OpenSSH client (mode 0600).
  void WritePrivate(const std::string& path) const {
    ASSERT_EQ(ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str()), SSH_OK);
  }
};

inline proto::Invitation MakeInvite(const std::string& relay_url, const std::string& pin,
                                    const std::string& operator_key_b64,
                                    std::string alias = "王五的电脑") {
  operatorlib::InvitationParams p;
  p.Alias = std::move(alias);
  p.RelayURL = relay_url;
  p.TLSPin = pin;
  p.OperatorPubKey = operator_key_b64;
  p.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(24);
  auto inv = operatorlib::MakeInvitation(p);
  EXPECT_TRUE(inv.has_value()) << inv.error().message();
  return inv.value_or(proto::Invitation{});
}

// Records every snapshot the controller announces and waits for one that matches.
class Recorder {
 public:
  void Attach(Controller& c) {
    c_ = &c;
    c.SetCallbacks(
        [this](const Snapshot& s) {
          MutexLock lk(mu_);
          seen_.push_back(s);
          cv_.NotifyAll();
        },
        [this] {
          MutexLock lk(mu_);
          ++exits_;
          cv_.NotifyAll();
        });
  }
  // Calls of the exit callback so far.
  int Exits() {
    MutexLock lk(mu_);
    return exits_;
  }
  // The exit callback comes after the "exited" snapshot: wait for it.
  bool WaitExits(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                         [&]() VQ_REQUIRES(mu_) { return exits_ >= n; });
  }
  // Waits until the controller's current snapshot satisfies pred.
  bool WaitFor(const std::function<bool(const Snapshot&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lk(mu_);
    for (;;) {
      // The change callback runs without the controller's lock, so taking a snapshot
      // here while holding only ours is safe.
      if (pred(c_->Snapshot())) return true;
      std::size_t n = seen_.size();
      if (!cv_.WaitUntil(mu_, deadline, [&]() VQ_REQUIRES(mu_) { return seen_.size() != n; })) {
        return pred(c_->Snapshot());
      }
    }
  }
  // Waits until some announced snapshot satisfied pred, however briefly: for states
  // that pass by.
  bool WaitSeen(const std::function<bool(const Snapshot&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lk(mu_);
    std::size_t checked = 0;
    for (;;) {
      for (; checked < seen_.size(); ++checked) {
        if (pred(seen_[checked])) return true;
      }
      if (!cv_.WaitUntil(mu_, deadline,
                         [&]() VQ_REQUIRES(mu_) { return seen_.size() != checked; })) {
        return false;
      }
    }
  }
  bool WaitState(UIState s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([s](const Snapshot& x) { return x.State == s; }, timeout);
  }
  // Every state announced so far, in order, without repeats.
  std::vector<UIState> States() {
    MutexLock lk(mu_);
    std::vector<UIState> out;
    for (const auto& s : seen_) {
      if (out.empty() || out.back() != s.State) out.push_back(s.State);
    }
    return out;
  }

 private:
  Controller* c_ = nullptr;
  Mutex mu_;
  CondVar cv_;
  std::vector<Snapshot> seen_ VQ_GUARDED_BY(mu_);
  int exits_ VQ_GUARDED_BY(mu_) = 0;
};

}  // namespace vq::hostui::testing
