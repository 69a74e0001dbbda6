// A relay that misbehaves on purpose: each case ends within the bound its timings
// give, and the host's memory, threads and descriptors stay bounded while it lasts
// and come back afterwards.
#include <fstream>

#include "tools/faults/fault_fixture.h"
#include "tools/faults/usage_settle.h"

namespace vq::faults {
namespace {

using hostui::UIState;
using testrelay::Endpoint;

constexpr const char* kLossText = hostui::testing::ending::kLoss;
constexpr const char* kOperatorEndText = hostui::testing::ending::kStoppedByOperator;
constexpr const char* kTimeoutText = "连接协助服务器超时，请检查网络连接或切换网络后重试";

// The peak of resident memory since the last reset, in KiB.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
// False where the kernel does not let this process reset it.
bool ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5" << std::flush;
  return f.good();
}

// Samples the thread and descriptor counts while a case runs, for their peaks.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] { run(); }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Usage Peak() const { return peak_; }

 private:
  void run() {
    while (!stop_) {
      Usage u = Usage::Now();
      peak_.fds = std::max(peak_.fds, u.fds);
      peak_.threads = std::max(peak_.threads, u.threads);
      std::this_thread::sleep_for(5ms);
    }
  }
  std::atomic<bool> stop_{false};
  Usage peak_;
  std::thread thread_;
};

class HostileRelayFaults : public HostFixture {
 protected:
  static hostui::Timings Scaled() {
    hostui::Timings t = hostui::testing::ScaledTimings(5);
    t.sse_read_timeout = 1s;
    t.disconnect_cutoff = 3s;
    t.reconnect_double_below = 400ms;
    t.control_request_timeout = 1s;
    return t;
  }

  std::string Describe() {
    auto s = c_->Snapshot();
    return std::string(hostui::UIStateName(s.State)) + " / " + s.DetailLine;
  }
};

TEST_F(HostileRelayFaults, EachEndsWithinItsBound) {
  struct Case {
    const char* name;
    // Set up before consent; true when the session is to reach "ready" first.
    std::function<bool(testrelay::Relay&)> arrange;
    // What the relay does once the session is ready.
    std::function<void()> act;
    UIState want;
    const char* detail;  // nullptr: any
    std::chrono::milliseconds bound;
    // Resident memory the case may add at its peak, the relay's own buffers included.
    long memory_mib;
  };
  std::atomic<bool> trickling{false};
  std::thread trickler;
  Case cases[] = {
      {"a 40 MB event line, then an end", [](testrelay::Relay&) { return true; },
       [this] {
         // Pushed in pieces of 1 MiB: the relay holds what is not yet sent, about
         // 40 MB at most; the host must not hold the line as well.
         relay_.PushRaw("data: ");
         for (int i = 0; i < 40; ++i) relay_.PushRaw(std::string(1 << 20, 'x'));
         relay_.PushRaw("\n\n");
         relay_.PushEvent("end", R"({"reason":"stopped_by_operator"})");
       },
       UIState::ended_retryable, kOperatorEndText, 30s, 40 + 24},
      {"a stream that never answers",
       [](testrelay::Relay& r) {
         r.SetReply(Endpoint::events, testrelay::NeverAnswer());
         return false;
       },
       nullptr, UIState::ended_retryable, kLossText, 20s, 24},
      {"a start reply that stalls in its body",
       [](testrelay::Relay& r) {
         r.QueueReply(Endpoint::session_start,
                      testrelay::CutOff(testrelay::WithStatus(
                                            200, R"({"session_id":"x","remaining_seconds":600})"),
                                        10, testrelay::Cut::stall));
         return false;
       },
       nullptr, UIState::ended_retryable, kTimeoutText, 20s, 24},
      // Last: bytes it pushed after the host let go wait for the next stream.
      {"a trickle that never ends its line", [](testrelay::Relay&) { return true; },
       [&] {
         trickling = true;
         trickler = std::thread([this, &trickling] {
           while (trickling) {
             relay_.PushRaw("x");
             std::this_thread::sleep_for(50ms);
           }
         });
       },
       UIState::reconnecting, nullptr, 10s, 24},
  };

  const hostui::Timings t = Scaled();
  // One ordinary session first: what the process makes once and keeps (the shared
  // timer thread, the relay's own threads) is then part of every baseline.
  ASSERT_NO_FATAL_FAILURE(Consent(t));
  relay_.PushEvent("ready", "{}");
  ASSERT_TRUE(rec_.WaitState(UIState::waiting)) << Describe();
  c_->Stop(false);
  ASSERT_TRUE(rec_.WaitState(UIState::ended_retryable, 20s)) << Describe();
  c_.reset();
  relay_.CloseAllConnections();
  (void)WaitUsageSettled();

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.ClearReplies();
    const Usage before = Usage::Now();
    ::malloc_trim(0);
    const bool peak_reset = ResetPeakRss();
    const long rss_before = Usage::Now().rss_kib;
    const bool ready = c.arrange(relay_);
    ASSERT_NO_FATAL_FAILURE(Consent(t));
    if (ready) {
      // Goes to the host's stream once it opens.
      relay_.PushEvent("ready", "{}");
      ASSERT_TRUE(rec_.WaitState(UIState::waiting)) << Describe();
    }
    const auto start = std::chrono::steady_clock::now();
    if (c.act) c.act();
    EXPECT_TRUE(rec_.WaitState(c.want, c.bound)) << Describe();
    if (c.detail) {
      EXPECT_EQ(c_->Snapshot().DetailLine, c.detail);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const long peak_mib = (PeakRssKiB() - rss_before) / 1024;
    std::printf(
        "[   INFO   ] %s: %lld ms, %ld MiB more at the peak\n", c.name,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        peak_mib);
    if (kMemoryMeasurable && peak_reset) {
      EXPECT_LE(peak_mib, c.memory_mib);
    }
    trickling = false;
    if (trickler.joinable()) trickler.join();

    c_->Stop(false);
    ASSERT_TRUE(rec_.WaitFor(
        [](const hostui::Snapshot& s) {
          return s.State == UIState::ended_retryable || s.State == UIState::fatal_error;
        },
        20s))
        << Describe();
    c_.reset();
    relay_.CloseAllConnections();
    const Usage after = WaitUsageBack(before);
    EXPECT_LE(after.fds, before.fds) << before.Describe() << " before, " << after.Describe();
    EXPECT_LE(after.threads, before.threads)
        << before.Describe() << " before, " << after.Describe();
  }
}

// A thousand dials in one burst: the host opens no more than its bound of tunnels,
// its threads and descriptors stay near what that bound costs, and once the relay
// lets go of them the host serves the operator as before.
TEST_F(HostileRelayFaults, AThousandDialsAtOnce) {
  constexpr int kDials = 1000, kBound = 32;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const Usage before = Usage::Now();
  PeakSampler sampler;
  std::string burst;
  for (int i = 0; i < kDials; ++i) {
    burst += "event: dial\ndata: " + DialEvent("burst-" + std::to_string(i)) + "\n\n";
  }
  relay_.PushRaw(burst);
  ASSERT_TRUE(relay_.WaitRequests(Endpoint::tunnel, kBound, 20s));
  // The relay holds every tunnel it got and says nothing on it: the host's bound
  // keeps the rest from being opened.
  EXPECT_FALSE(relay_.WaitRequests(Endpoint::tunnel, kBound + 1, 1s));
  std::vector<std::shared_ptr<testrelay::Tunnel>> held;
  while (auto tn = relay_.NextTunnel(200ms)) held.push_back(tn);
  sampler.Stop();
  const Usage peak = sampler.Peak();
  std::printf("[   INFO   ] %d dials: %zu tunnels, peak %d descriptors and %d threads over %s\n",
              kDials, relay_.RequestsTo(Endpoint::tunnel).size(), peak.fds, peak.threads,
              before.Describe().c_str());
  // Each tunnel costs about a dozen descriptors and three threads, the relay's side
  // included (it runs in this process); a thousand would cost thousands.
  EXPECT_LE(peak.threads - before.threads, kBound * 8);
  EXPECT_LE(peak.fds - before.fds, kBound * 16);

  for (auto& tn : held) tn->Close();
  held.clear();
  const Usage after = WaitUsageBack(before, 40s);
  EXPECT_LE(after.fds, before.fds) << before.Describe() << " before, " << after.Describe();
  EXPECT_LE(after.threads, before.threads) << before.Describe() << " before, " << after.Describe();
  auto out = client_->Ssh(Dial("after-burst"), {"echo served"}, run_);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "served\n") << out->err;
}

}  // namespace
}  // namespace vq::faults
