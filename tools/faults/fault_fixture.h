// What the fault cases share: the process's descriptors, threads and memory, and a
// host (the real controller in this process) behind the test relay, reached by the
// real OpenSSH client through tunnels the test can cut.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64url.h"
#include "internal/base/hex.h"
#include "internal/hostui/controller.h"
#include "internal/proto/crypto.h"
#include "internal/proto/records.h"
#include "testing/controller/controller_testing.h"
#include "testing/controller/operator_testing.h"
#include "testing/relay/relay.h"
#include "testing/sshclient/sshclient.h"

namespace vq::faults {

using namespace std::chrono_literals;

// Sanitizers' allocators hold freed memory in quarantine and put their own bytes
// around every block: resident memory tells nothing about the host under them, so
// the memory checks stand down there (descriptors and threads are still counted).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

// This process's open descriptors, threads and resident memory.
struct Usage {
  int fds = 0;
  int threads = 0;
  long rss_kib = 0;

  static Usage Now() {
    Usage u;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d) != nullptr) ++u.fds;
      ::closedir(d);
      u.fds -= 3;  // ".", ".." and the one opendir holds
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
      if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
    }
    return u;
  }
  std::string Describe() const {
    return std::to_string(fds) + " descriptors, " + std::to_string(threads) + " threads, " +
           std::to_string(rss_kib / 1024) + " MiB resident";
  }
};

// Waits until descriptors and threads are back to `base` at most (tasks end a little
// after the connections that they served); the last reading either way.
inline Usage WaitUsageBack(const Usage& base, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    Usage now = Usage::Now();
    if ((now.fds <= base.fds && now.threads <= base.threads) ||
        std::chrono::steady_clock::now() >= until) {
      ::malloc_trim(0);
      now.rss_kib = Usage::Now().rss_kib;
      return now;
    }
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string Sha256OfFile(const std::string& path) {
  auto data = vq::testing::ReadFile(path);
  return data ? hex::Encode(proto::Sha256(*data)) : "unreadable " + path;
}

inline std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Waits until `pred` holds, checking every few milliseconds.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Descriptors of this process that name a file below `dir`.
inline int OpenFilesBelow(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// The controller with consent given, its session ready at the test relay, and the
// operator's OpenSSH client that trusts the session's host key.
class HostFixture : public ::testing::Test {
 protected:
  HostFixture()
      : state_home_("VELMORO_QUIST_HOST_HOME", tmp_.Join("states").c_str()),
        user_home_("HOME", tmp_.Join("home").c_str()),
        inv_(hostui::testing::MakeInvite(relay_.URL(), relay_.Pin(), key_.pub_b64)) {}

  // A controller for the invitation, and the user's consent to it.
  void Consent(const hostui::Timings& t) {
    hostui::ControllerOptions o;
    o.timings = t;
    auto c =
        hostui::NewController(tmp_.Join("states") + "/" + inv_.PeerID, nullptr, nullptr, inv_, o);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    c_ = std::move(*c);
    rec_.Attach(*c_);
    c_->ConsentAndStart();
  }

  void StartHost(hostui::Timings t = Quick()) {
    std::filesystem::create_directories(tmp_.Join("home"));
    key_.WritePrivate(tmp_.Join("operator_key"));
    ASSERT_EQ(::chmod(tmp_.Join("operator_key").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(Consent(t));
    ASSERT_TRUE(relay_.WaitEventStreams(1, 10s));
    relay_.PushEvent("ready", "{}");
    ASSERT_TRUE(rec_.WaitState(hostui::UIState::waiting));

    auto op = hostui::testing::OperatorOfFirstStart(relay_, inv_);
    ASSERT_TRUE(op.has_value()) << op.error().message();
    session_id_ = op->session_id;
    client_ = std::move(op->client);
    run_.identities = {tmp_.Join("operator_key")};
    run_.timeout = 120s;
  }

  static hostui::Timings Quick() {
    // Half the real durations: a stop waits for the relay 1 s at most.
    hostui::Timings t = hostui::testing::ScaledTimings(2);
    // The test relay sends no pings: the event stream must not count as lost while a
    // long case keeps it quiet (the cases that test its silence set their own).
    t.sse_read_timeout = std::chrono::hours(1);
    return t;
  }

  std::string DialEvent(const std::string& tunnel_id) const {
    return R"({"tunnel_id":")" + tunnel_id + R"(","session_id":")" + session_id_ + R"("})";
  }

  // Asks for a tunnel as the relay does; the port the operator's client dials.
  int Dial(const std::string& tunnel_id, std::shared_ptr<testrelay::Tunnel>* out = nullptr) {
    relay_.PushEvent("dial", DialEvent(tunnel_id));
    auto t = relay_.NextTunnel(20s);
    EXPECT_NE(t, nullptr) << "no tunnel for " << tunnel_id;
    if (!t) return 0;
    if (out) *out = t;
    return t->ListenLocal();
  }

  std::string Home(const std::string& name = "") const {
    return name.empty() ? tmp_.Join("home") : tmp_.Join("home/" + name);
  }

  bool WaitIdle() {
    return rec_.WaitFor(
        [](const hostui::Snapshot& s) {
          return s.State == hostui::UIState::waiting && s.ActiveSSH == 0;
        },
        20s);
  }

  hostui::testing::TempDir tmp_{"vq-faults-"};
  hostui::testing::EnvGuard state_home_;
  hostui::testing::EnvGuard user_home_;
  hostui::testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  testrelay::Relay relay_;
  hostui::testing::SSHKey key_;
  proto::Invitation inv_;
  std::string session_id_;
  std::unique_ptr<vq::testing::OpenSshClient> client_;
  vq::testing::OpenSshClient::RunOptions run_;
  hostui::testing::Recorder rec_;
  std::unique_ptr<hostui::Controller> c_;
};

}  // namespace vq::faults
