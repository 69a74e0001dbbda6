// Many operators: 32 connections at once mixing the shell, commands and transfers,
// every byte checked, then 200 connections one after another. Afterwards the host's
// descriptors, threads and resident memory are back where they started.
#include <sched.h>
#include <signal.h>

#include "internal/base/random.h"
#include "internal/execpty/spawn_posix.h"
#include "tools/faults/fault_fixture.h"
#include "tools/faults/usage_settle.h"

namespace vq::faults {
namespace {

std::string Sha256(std::string_view data) { return hex::Encode(proto::Sha256(data)); }

class LoadFaults : public HostFixture {};

TEST_F(LoadFaults, ManyOperatorsLeaveNothingBehind) {
  // About 1 GiB in all where there are cores for it; a quarter of that on small
  // machines (CI may have 2 cores), where the same paths run with less data. The
  // cores are those this process may run on: a machine's count says nothing of a
  // run held to two of them.
  cpu_set_t cpus;
  const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                        ? CPU_COUNT(&cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  const bool small = cores < 8;
  const std::size_t each = small ? (4u << 20) : (16u << 20);
  constexpr int kCommands = 15, kTransfers = 16, kSequential = 200;
  std::printf("[   INFO   ] %d connections at once, %zu MiB each way per command or transfer%s\n",
              1 + kCommands + kTransfers, each >> 20, small ? " (small machine)" : "");
  // The test's own payloads are large: mapped and unmapped whole, they leave no
  // trace, so that what stays resident afterwards is what the host kept. (glibc
  // would otherwise raise its threshold after the first big free and keep them in
  // its arenas.)
  if (kMemoryMeasurable) {
    ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 1 << 20), 1);
  }
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // One of each first: the shared terminal starts with the first shell and lives as
  // long as the consent, and so do the process's shared threads; they belong to the
  // baseline.
  {
    auto o = run_;
    o.extra_args = {"-tt"};
    auto sh = client_->StartSsh(Dial("warm-shell"), {}, o);
    ASSERT_TRUE(sh) << sh.error().message();
    ASSERT_TRUE((*sh)->WriteStdin("echo warm-$((1+1))\r"));
    ASSERT_TRUE((*sh)->WaitForStdout("warm-2", 60s)) << (*sh)->Stdout();
    (*sh)->Kill(SIGTERM);
    ASSERT_TRUE((*sh)->Wait(20s));
    ASSERT_TRUE(WaitIdle());
    auto out = client_->Sftp(Dial("warm-sftp"), "ls\n", run_);
    ASSERT_TRUE(out && out->exit_code == 0);
    ASSERT_TRUE(WaitIdle());
  }
  (void)WaitUsageSettled();
  ::malloc_trim(0);
  const Usage before = Usage::Now();
  // Commands leave their job roots idle for the next ones, a few at most, each with
  // its control socket and pidfd: a bound, not growth.
  Usage bound = before;
  bound.fds +=
      static_cast<int>(execpty::detail::kMaxIdleRoots * execpty::detail::kDescriptorsPerIdleRoot);

  // The commands' clients say how far they came (to stderr, which a failure shows):
  // one that never ends tells whether it was still sending, or waiting for the
  // command's end.
  auto commands = run_;
  commands.extra_args = {"-v"};

  std::vector<std::string> payloads;
  for (int i = 0; i < kCommands + kTransfers; ++i)
    payloads.push_back(SecureRandomBytes(each).value());
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_TRUE(
        vq::testing::WriteFile(tmp_.Join("src-" + std::to_string(i)), payloads[kCommands + i]));
  }

  std::vector<int> ports;
  for (int i = 0; i < 1 + kCommands + kTransfers; ++i) {
    ports.push_back(Dial("load-" + std::to_string(i)));
    ASSERT_NE(ports.back(), 0);
  }

  std::vector<std::future<std::string>> runs;  // empty when all went well
  runs.push_back(std::async(std::launch::async, [&]() -> std::string {
    auto o = run_;
    o.extra_args = {"-tt"};
    auto sh = client_->StartSsh(ports[0], {}, o);
    if (!sh) return "shell: " + sh.error().message();
    (void)(*sh)->WriteStdin("echo shell-$((6*7))\r");
    bool seen = (*sh)->WaitForStdout("shell-42", 60s);
    (*sh)->Kill(SIGTERM);
    (void)(*sh)->Wait(20s);
    return seen ? "" : "shell: " + (*sh)->Stdout();
  }));
  for (int i = 0; i < kCommands; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto o = commands;
      o.stdin_data = payloads[i];
      auto out = client_->Ssh(ports[1 + i], {"cat"}, o);
      if (!out) return "command: " + out.error().message();
      if (out->exit_code != 0) return "command: exit " + std::to_string(out->exit_code) + out->err;
      return Sha256(out->out) == Sha256(payloads[i]) ? "" : "command: output differs";
    }));
  }
  for (int i = 0; i < kTransfers; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      const std::string n = std::to_string(i);
      auto out = client_->Sftp(ports[1 + kCommands + i],
                               "put " + tmp_.Join("src-" + n) + " load-" + n + "\nget load-" + n +
                                   " " + tmp_.Join("back-" + n) + "\n",
                               run_);
      if (!out) return "transfer: " + out.error().message();
      if (out->exit_code != 0) return "transfer: exit " + std::to_string(out->exit_code) + out->err;
      const std::string want = Sha256(payloads[kCommands + i]);
      if (Sha256OfFile(Home("load-" + n)) != want) {
        return "transfer " + n + ": put differs, " + std::to_string(FileSize(Home("load-" + n))) +
               " bytes of " + std::to_string(each);
      }
      if (Sha256OfFile(tmp_.Join("back-" + n)) != want) return "transfer: get differs";
      return "";
    }));
  }
  for (auto& r : runs) EXPECT_EQ(r.get(), "");
  payloads.clear();
  payloads.shrink_to_fit();
  ASSERT_TRUE(WaitIdle());
  const Usage after_burst = WaitUsageBack(bound);
  std::printf("[   INFO   ] before: %s; after the burst: %s\n", before.Describe().c_str(),
              after_burst.Describe().c_str());
  EXPECT_LE(after_burst.fds, bound.fds);
  EXPECT_LE(after_burst.threads, before.threads);
  // Freed memory the allocator keeps in its arenas for the next connection is no
  // growth; what a connection kept for itself would be.
  if (kMemoryMeasurable) {
    EXPECT_LE(after_burst.rss_kib, before.rss_kib + 64 * 1024);
  }

  for (int i = 0; i < kSequential; ++i) {
    auto out =
        client_->Ssh(Dial("seq-" + std::to_string(i)), {"echo " + std::to_string(i)}, commands);
    ASSERT_TRUE(out) << i << ": " << out.error().message();
    ASSERT_EQ(out->out, std::to_string(i) + "\n") << i << ": " << out->err;
    ASSERT_TRUE(WaitIdle()) << i;
  }
  const Usage after_sequence = WaitUsageBack(bound);
  std::printf("[   INFO   ] after %d more one by one: %s\n", kSequential,
              after_sequence.Describe().c_str());
  EXPECT_LE(after_sequence.fds, bound.fds);
  EXPECT_LE(after_sequence.threads, before.threads);
  if (kMemoryMeasurable) {
    EXPECT_LE(after_sequence.rss_kib, after_burst.rss_kib + 16 * 1024);
  }
}

}  // namespace
}  // namespace vq::faults
