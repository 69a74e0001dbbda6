// Transfers that break: the tunnel cut in the middle of a put and of a get, and the
// disk full during a put. The host's other files stay as they were, the host serves
// the next connection, and nothing of the broken one stays open.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/random.h"
#include "tools/faults/fault_fixture.h"

namespace vq::faults {
namespace {

// Undoes a mount on every way out of a case.
struct Mounted {
  std::string path;
  ~Mounted() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// A limit on the size of the files this process writes, for as long as it lives. The
// host runs in this process: its writes past the limit fail with EFBIG instead of
// raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0 && ::sigaction(SIGXFSZ, &ign, &old_act_) == 0;
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_act_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  struct sigaction old_act_ {};
  bool ok_ = false;
};

class TransferFaults : public HostFixture {
 protected:
  // Files of the user's that no failed transfer may touch, with their digests.
  void PlaceUserFiles(std::size_t bytes) {
    for (const char* name : {"notes.txt", "photos/holiday.jpg"}) {
      const std::string path = Home(name);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      ASSERT_TRUE(vq::testing::WriteFile(path, SecureRandomBytes(bytes).value()));
      digests_.emplace_back(path, Sha256OfFile(path));
    }
  }
  void ExpectUserFilesIntact() {
    for (const auto& [path, digest] : digests_) EXPECT_EQ(Sha256OfFile(path), digest) << path;
  }
  // A new connection lists the home and fetches a file byte for byte.
  void ExpectServesNextConnection(const std::string& tunnel_id) {
    const std::string back = tmp_.Join("fetched-" + tunnel_id);
    auto out = client_->Sftp(Dial(tunnel_id), "ls\nget notes.txt " + back + "\n", run_);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_EQ(Sha256OfFile(back), Sha256OfFile(Home("notes.txt")));
  }

  std::vector<std::pair<std::string, std::string>> digests_;
};

// The tunnel cut at the relay once a good part of a rate-limited transfer is through.
TEST_F(TransferFaults, TunnelCutInTheMiddleOfATransfer) {
  struct Case {
    const char* name;
    bool put;
  } cases[] = {{"put", true}, {"get", false}};
  constexpr std::size_t kBig = 32u << 20;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(PlaceUserFiles(1 << 20));
  const std::string local = tmp_.Join("operator-big.bin");
  ASSERT_TRUE(vq::testing::WriteFile(local, SecureRandomBytes(kBig).value()));
  ASSERT_TRUE(vq::testing::WriteFile(Home("big.bin"), SecureRandomBytes(kBig).value()));
  digests_.emplace_back(Home("big.bin"), Sha256OfFile(Home("big.bin")));

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tunnel_id = std::string("cut-") + c.name;
    const std::string target = c.put ? Home("upload.bin") : tmp_.Join("download.bin");
    const Usage before = Usage::Now();
    std::shared_ptr<testrelay::Tunnel> tunnel;
    const int port = Dial(tunnel_id, &tunnel);
    ASSERT_NE(port, 0);
    auto opts = run_;
    // 4 MiB/s: the cut comes while the transfer is under way whatever the machine.
    opts.extra_args = {"-l", "32768"};
    const std::string batch = c.put ? "put " + local + " upload.bin\n"
                                    : "get big.bin " + tmp_.Join("download.bin") + "\n";
    auto sftp = std::async(std::launch::async, [&] { return client_->Sftp(port, batch, opts); });
    ASSERT_TRUE(Eventually([&] { return FileSize(target) >= (2u << 20); }, 60s))
        << FileSize(target) << " bytes arrived";
    tunnel->Close();
    tunnel.reset();
    ASSERT_EQ(sftp.wait_for(60s), std::future_status::ready) << "the client outlived the cut";
    auto out = sftp.get();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->exit_code, 0);
    EXPECT_LT(FileSize(target), kBig);

    ASSERT_TRUE(WaitIdle()) << hostui::UIStateName(c_->Snapshot().State);
    ExpectUserFilesIntact();
    // Nothing of the cut connection is left: no file held open, no task, no socket.
    EXPECT_TRUE(Eventually([&] { return OpenFilesBelow(Home()) == 0; }, 10s));
    const Usage after = WaitUsageBack(before);
    EXPECT_LE(after.fds, before.fds) << before.Describe() << " before, " << after.Describe();
    EXPECT_LE(after.threads, before.threads)
        << before.Describe() << " before, " << after.Describe();
    ASSERT_NO_FATAL_FAILURE(ExpectServesNextConnection("next-" + std::to_string(n++)));
  }
}

// A put that runs out of room: the client gets an error status, and the host goes on.
TEST_F(TransferFaults, DiskFullDuringAPut) {
  struct Case {
    const char* name;
    bool tmpfs;  // else a limit on the size of files this process writes
  } cases[] = {{"small filesystem", true}, {"file size limit", false}};
  constexpr std::size_t kRoom = 4u << 20;
  const std::string local = tmp_.Join("operator-big.bin");
  ASSERT_TRUE(vq::testing::WriteFile(local, SecureRandomBytes(2 * kRoom).value()));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(Home());
    Mounted mount;
    if (c.tmpfs) {
      const std::string opts = "size=" + std::to_string(kRoom) + ",mode=0700";
      if (::mount("tmpfs", Home().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        // Without the right to mount, the size limit below covers the same path.
        std::printf("[   INFO   ] no tmpfs (%s): the file size limit case stands in\n",
                    std::strerror(errno));
        continue;
      }
      mount.path = Home();
    }
    if (!c_) {
      ASSERT_NO_FATAL_FAILURE(StartHost());
    }
    digests_.clear();
    ASSERT_NO_FATAL_FAILURE(PlaceUserFiles(256 << 10));

    const int port = Dial(std::string("full-") + (c.tmpfs ? "tmpfs" : "fsize"));
    Result<vq::testing::Outcome> out = Error("not run");
    {
      std::optional<FileSizeLimit> limit;
      if (!c.tmpfs) {
        limit.emplace(kRoom);
        ASSERT_TRUE(limit->ok()) << std::strerror(errno);
      }
      out = client_->Sftp(port, "put " + local + " too-big.bin\n", run_);
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->exit_code, 0) << out->out;
    EXPECT_LE(FileSize(Home("too-big.bin")), kRoom);

    ASSERT_TRUE(WaitIdle());
    ExpectUserFilesIntact();
    EXPECT_TRUE(Eventually([&] { return OpenFilesBelow(Home()) == 0; }, 10s));
    ASSERT_NO_FATAL_FAILURE(
        ExpectServesNextConnection(std::string("after-") + (c.tmpfs ? "tmpfs" : "fsize")));
    std::filesystem::remove(Home("too-big.bin"));
  }
}

}  // namespace
}  // namespace vq::faults
