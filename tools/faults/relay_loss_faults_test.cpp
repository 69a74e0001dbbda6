// The relay killed with SIGKILL in the middle of an 8 MiB SFTP transfer, through
// vq-relay as its own process and the operator's tool: back soon, the session lives
// on with its shell; gone for good, the host stops after the loss limit with its
// text. The limit is scaled down through the controller's timings; where the test
// follows it to its end, it runs on a clock that the test steps.
#include <signal.h>

#include "internal/base/random.h"
#include "testing/clock/stepped_clock.h"
#include "tools/e2e/relay_test.h"
#include "tools/faults/fault_fixture.h"

namespace vq::faults {
namespace {

using hostui::Snapshot;
using hostui::UIState;
using vq::testing::Process;

constexpr const char* kLossText = hostui::testing::ending::kLoss;

class RelayLossFaults : public e2e::RelayTest {
 protected:
  RelayLossFaults() : RelayTest("vq-faults-relay-") {}

  void SetUp() override {
    std::filesystem::create_directories(home_);
    ASSERT_NO_FATAL_FAILURE(StartRelay(0, 20s));
    ASSERT_NO_FATAL_FAILURE(MintInvitation("故障测试"));
  }

  void StartHost(hostui::Timings t, std::shared_ptr<Clock> clock) {
    auto inv = hostui::LoadInvitation(dir_.Join("op/invite.json"));
    ASSERT_TRUE(inv) << inv.error().message();
    hostui::ControllerOptions o;
    o.timings = t;
    o.clock = std::move(clock);
    auto c = hostui::NewController(dir_.Join("state/" + inv->PeerID), nullptr, nullptr, *inv, o);
    ASSERT_TRUE(c) << c.error().message();
    c_ = std::move(*c);
    rec_.Attach(*c_);
    c_->ConsentAndStart();
    ASSERT_TRUE(rec_.WaitState(UIState::waiting, 20s));
  }

  std::string Describe() {
    auto s = c_->Snapshot();
    return std::string(hostui::UIStateName(s.State)) + " / " + s.StatusLine + " / " + s.DetailLine;
  }

  // A shell whose state the next shell must still see.
  void MarkTheShell() {
    auto sh = StartOperator({"ssh", "-F", "none", "-tt"});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->WriteStdin("export VQ_MARK=kept-$((6*7))\recho set-$VQ_MARK\r"));
    ASSERT_TRUE(sh->WaitForStdout("set-kept-42", 30s)) << sh->Stdout() << sh->Stderr();
    shell_ = std::move(sh);
  }

  std::string home_ = dir_.Join("home");
  // The host serves SFTP and starts its shell in the user's home.
  hostui::testing::EnvGuard user_home_{"HOME", home_.c_str()};
  hostui::testing::EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  hostui::testing::Recorder rec_;
  std::unique_ptr<hostui::Controller> c_;
  std::unique_ptr<Process> shell_;
};

TEST_F(RelayLossFaults, RelayKilledDuringATransfer) {
  // A third of the real durations: the loss limit is 15 s instead of 45 s, and the
  // relay that comes back within 10 s is away for a third of that.
  struct Case {
    const char* name;
    bool comes_back;
  } cases[] = {{"back within 10 s", true}, {"gone for good", false}};
  const hostui::Timings t = hostui::testing::ScaledTimings(3);
  const auto away = 10s / 3;

  const std::string src = dir_.Join("eight.bin");
  ASSERT_TRUE(vq::testing::WriteFile(src, SecureRandomBytes(8u << 20).value()));
  const std::string want = Sha256OfFile(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c_) {
      // The earlier case left a session to the relay that came back: stop it.
      c_->Stop(false);
      ASSERT_TRUE(rec_.WaitState(UIState::ended_retryable, 20s)) << Describe();
      c_.reset();
      shell_.reset();
    }
    // The relay that comes back must find the host still trying on its own, so only
    // the loss that runs out is on a clock that the test steps.
    auto stepped = c.comes_back ? nullptr : std::make_shared<vq::testing::SteppedClock>();
    ASSERT_NO_FATAL_FAILURE(
        StartHost(t, stepped ? std::shared_ptr<Clock>(stepped) : SystemClock()));
    ASSERT_NO_FATAL_FAILURE(MarkTheShell());

    // 2 MiB/s: the kill lands in the middle of the transfer.
    const std::string batch = dir_.Join("put-slow");
    std::ofstream(batch) << "put " << src << " during-" << (c.comes_back ? "back" : "gone")
                         << ".bin\n";
    auto put = StartOperator({"sftp", "-F", "none", "-l", "16384", "-b", batch});
    ASSERT_TRUE(put);
    const std::string landing = home_ + "/during-" + (c.comes_back ? "back" : "gone") + ".bin";
    ASSERT_TRUE(Eventually([&] { return FileSize(landing) >= (1u << 20); }, 60s)) << put->Stderr();
    const std::size_t seen_before = rec_.States().size();
    relay_->Kill(SIGKILL);
    ASSERT_TRUE(relay_->Wait(10s));
    auto put_code = put->Wait(60s);
    ASSERT_TRUE(put_code) << "the transfer outlived its relay";
    EXPECT_NE(*put_code, 0);
    ASSERT_TRUE(rec_.WaitState(UIState::reconnecting, 20s)) << Describe();

    if (!c.comes_back) {
      // The limit counts from the loss: a moment short of it the host still tries, and
      // at the limit it stops.
      stepped->Advance(t.disconnect_cutoff - 1ms);
      EXPECT_EQ(c_->Snapshot().State, UIState::reconnecting) << Describe();
      stepped->Advance(1ms);
      ASSERT_TRUE(rec_.WaitState(UIState::ended_retryable, 20s)) << Describe();
      EXPECT_EQ(c_->Snapshot().DetailLine, kLossText);
      continue;
    }

    std::this_thread::sleep_for(away);
    ASSERT_NO_FATAL_FAILURE(StartRelay(relay_port_, 20s));
    ASSERT_TRUE(
        rec_.WaitState(UIState::waiting,
                       std::chrono::duration_cast<std::chrono::milliseconds>(t.disconnect_cutoff)))
        << Describe();
    // The session lived through it: it never stopped.
    auto states = rec_.States();
    for (std::size_t i = seen_before; i < states.size(); ++i) {
      EXPECT_TRUE(states[i] == UIState::reconnecting || states[i] == UIState::waiting ||
                  states[i] == UIState::assisting)
          << hostui::UIStateName(states[i]);
    }
    // The shell kept its state.
    auto sh = StartOperator({"ssh", "-F", "none", "-tt"});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->WriteStdin("echo got-$VQ_MARK\r"));
    EXPECT_TRUE(sh->WaitForStdout("got-kept-42", 30s)) << sh->Stdout() << sh->Stderr();
    sh->Kill(SIGTERM);
    // A new transfer is byte for byte the same, both ways.
    std::ofstream(batch) << "put " << src << " after.bin\nget after.bin " << dir_.Join("back.bin")
                         << "\n";
    auto again = Operator({"sftp", "-F", "none", "-b", batch});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Sha256OfFile(home_ + "/after.bin"), want);
    EXPECT_EQ(Sha256OfFile(dir_.Join("back.bin")), want);
  }
}

}  // namespace
}  // namespace vq::faults
