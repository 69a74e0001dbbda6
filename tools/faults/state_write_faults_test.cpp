// The process killed with SIGKILL at random points while it writes host_state.json
// with the real atomic write: the file is always a whole record, old or new, what a
// killed write leaves behind never gets in the way of a later one, and the next save
// of the lock's holder clears it away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/filelock/filelock.h"
#include "internal/hostui/host_state.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::faults {
namespace {

using namespace std::chrono_literals;
using hostui::HostState;
using vq::testing::Process;

HostState recordWithSeq(std::int64_t seq) {
  HostState s;
  s.PeerID = "peer-0001";
  s.RelayURL = "https://relay.test:8443";
  s.HostToken = std::string(43, 'T');
  s.Claimed = true;
  s.LastSessionSeq = seq;
  return s;
}

int tempFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp-")) ++n;
  }
  return n;
}

// Starts the helper writing from `seq` and kills it `after` its first write began.
void killWhileWriting(const std::string& file, std::int64_t seq, std::chrono::microseconds after) {
  auto p = Process::Start({{VQ_STATE_WRITE_HELPER, file, std::to_string(seq)}, {}, ""});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->WaitForStdout("writing", 10s)) << (*p)->Stderr();
  std::this_thread::sleep_for(after);
  (*p)->Kill(SIGKILL);
  auto code = (*p)->Wait(10s);
  ASSERT_TRUE(code);
  // Killed, not failed on its own.
  ASSERT_EQ(*code, 128 + SIGKILL) << (*p)->Stderr();
}

TEST(StateWriteFaults, KilledAtRandomPointsTheFileIsAlwaysOldOrNew) {
  vq::testing::TempDir tmp("vq-faults-state-");
  const std::string dir = tmp.Join("state");
  const std::string file = dir + "/host_state.json";
  ASSERT_TRUE(hostui::saveHostState(file, recordWithSeq(0)));

  // How long one write takes here, so that the kills spread over the writes rather
  // than all landing in the first or between two.
  const auto probe_start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(killWhileWriting(file, 0, 200ms));
  auto probed = hostui::loadHostState(file);
  ASSERT_TRUE(probed && probed->found);
  const auto writes = std::max<std::int64_t>(1, probed->state.LastSessionSeq);
  const auto per_write = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - probe_start) /
                         writes;

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int64_t> delay(
      0, std::max<std::int64_t>(50, 4 * per_write.count()));
  SCOPED_TRACE("seed " + std::to_string(seed) + ", one write " + std::to_string(per_write.count()) +
               " us");

  constexpr int kRuns = 1000;
  std::int64_t seq = probed->state.LastSessionSeq;
  int changed = 0;
  int most_temporaries = 0;
  for (int run = 0; run < kRuns; ++run) {
    ASSERT_NO_FATAL_FAILURE(killWhileWriting(file, seq, std::chrono::microseconds(delay(rng))));
    auto text = vq::testing::ReadFile(file);
    ASSERT_TRUE(text) << "run " << run << ": " << text.error().message();
    auto loaded = hostui::decodeHostState(*text);
    ASSERT_TRUE(loaded) << "run " << run << ": not a whole record: " << *text;
    // Exactly the bytes one save wrote: the old record or one of the new ones.
    ASSERT_GE(loaded->LastSessionSeq, seq) << "run " << run;
    ASSERT_EQ(*text, hostui::encodeHostState(recordWithSeq(loaded->LastSessionSeq)))
        << "run " << run;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u) << "run " << run;
    if (loaded->LastSessionSeq != seq) ++changed;
    seq = loaded->LastSessionSeq;
    // Each run's first save removed what the run before it left, so at most the
    // write this kill cut short is left.
    const int temporaries = tempFiles(dir);
    most_temporaries = std::max(most_temporaries, temporaries);
    ASSERT_LE(temporaries, 1) << "run " << run;
  }
  // The kills landed both before and after writes went through.
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, kRuns);

  // What the killed writes left behind trips up no later run: a save and a load
  // go through and see only the record. The save, made like the host's under the
  // session lock, also removes the temporary file that the last kill left.
  ::testing::Test::RecordProperty("most_temporary_files", most_temporaries);
  ::testing::Test::RecordProperty("temporary_files_left", tempFiles(dir));
  auto lock = filelock::TryAcquire(dir + "/session.lock");
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(hostui::saveHostState(file, recordWithSeq(seq + 1)));
  auto last = hostui::loadHostState(file);
  ASSERT_TRUE(last && last->found);
  EXPECT_EQ(last->state, recordWithSeq(seq + 1));
  const int after = tempFiles(dir);
  ::testing::Test::RecordProperty("temporary_files_after_save", after);
  EXPECT_EQ(after, 0);
  (*lock)();
}

}  // namespace
}  // namespace vq::faults
