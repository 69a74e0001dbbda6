// The server driven by OpenSSH's own sftp client: "sftp -D" runs sftp_stdio, which
// serves SFTP on its standard input and output, and the client executes a batch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/tempdir/temp_dir.h"

extern char** environ;

namespace vq::sftp {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string output;  // stdout and stderr together, in order
};

std::string sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

class SftpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    local_ = root_ / "local";
    fs::create_directories(home_);
    fs::create_directories(local_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(home_ / "locked", fs::perms::owner_all, ec);
  }

  // Runs the batch through "sftp -D sftp_stdio HOME"; as_other_user runs the server
  // under an unprivileged uid, so permission checks apply even when tests run as root.
  Outcome Sftp(const std::string& batch, bool as_other_user = false) {
    fs::path batch_file = root_ / "batch";
    std::ofstream(batch_file) << batch;
    std::string server = std::string(SFTP_STDIO_PATH) + " " + home_.string();
    if (as_other_user && ::geteuid() == 0) {
      server = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + server;
    }
    // A bound on the whole run, so a server that hangs fails the test instead of
    // stalling the suite.
    std::vector<std::string> args = {"timeout", "60",   "sftp", "-q",
                                     "-D",      server, "-b",   batch_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    Outcome out;
    int rc = ::posix_spawnp(&pid, "timeout", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_fds[1]);
    EXPECT_EQ(rc, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.output.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      out.exit_code = WEXITSTATUS(status);
    }
    return out;
  }

  vq::testing::TempDir tmp_{"vq-sftp-client-"};
  fs::path root_ = tmp_.Root(), home_, local_;
};

TEST_F(SftpClientTest, PutAndGetA64MiBFileUnchanged) {
  {
    std::mt19937_64 rng(20240601);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(local_ / "big.bin", std::ios::binary);
    for (int i = 0; i < 64; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
  }
  Outcome o = Sftp("put " + (local_ / "big.bin").string() + " big.bin\n" + "get big.bin " +
                   (local_ / "back.bin").string() + "\n");
  ASSERT_EQ(o.exit_code, 0) << o.output;
  const std::string want = sha256(local_ / "big.bin");
  EXPECT_EQ(fs::file_size(home_ / "big.bin"), 64u << 20);  // the relative name landed in home
  EXPECT_EQ(sha256(home_ / "big.bin"), want);
  EXPECT_EQ(sha256(local_ / "back.bin"), want);
}

TEST_F(SftpClientTest, CommandsWorkOnPathsRelativeToHomeAndAbsolute) {
  std::ofstream(local_ / "a.txt") << "hello\n";
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "far.txt") << "far\n";
  Outcome o = Sftp(
      "pwd\n"
      "mkdir d\n"
      "put " +
      (local_ / "a.txt").string() +
      " d/a.txt\n"
      "rename d/a.txt d/b.txt\n"
      "symlink b.txt d/link\n"
      "chmod 640 d/b.txt\n"
      "ln d/b.txt d/hard\n"
      "ls -l d\n"
      "cd d\n"
      "get link " +
      (local_ / "via_link.txt").string() +
      "\n"
      "rm hard\n"
      "mkdir gone\n"
      "rmdir gone\n"
      "get " +
      (root_ / "elsewhere" / "far.txt").string() + " " + (local_ / "far.txt").string() +
      "\n"
      "df .\n");
  ASSERT_EQ(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("Remote working directory: " + home_.string() + "\n"), std::string::npos)
      << o.output;

  EXPECT_FALSE(fs::exists(home_ / "d" / "a.txt"));
  EXPECT_TRUE(fs::is_regular_file(home_ / "d" / "b.txt"));
  EXPECT_EQ(fs::read_symlink(home_ / "d" / "link"), "b.txt");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "d" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(home_ / "d" / "hard"));
  EXPECT_FALSE(fs::exists(home_ / "d" / "gone"));
  std::ifstream via(local_ / "via_link.txt"), far(local_ / "far.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(via), {}), "hello\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(far), {}), "far\n");

  // "ls -l" shows the server's long names: mode, links, owner, size, time, name.
  EXPECT_NE(o.output.find("-rw-r-----    2 "), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("lrwxrwxrwx    1 "), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("        6 "), std::string::npos) << o.output;  // the link's size
  EXPECT_NE(o.output.find(" b.txt\n"), std::string::npos) << o.output;
  // df goes through statvfs@openssh.com.
  EXPECT_NE(o.output.find("%Capacity"), std::string::npos) << o.output;
}

TEST_F(SftpClientTest, ErrorsReachTheClientAsItReportsThem) {
  std::ofstream(local_ / "a.txt") << "a\n";
  std::ofstream(home_ / "noread") << "secret\n";
  fs::permissions(home_ / "noread", fs::perms::none);
  fs::create_directories(home_ / "locked");
  fs::permissions(home_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // The server may run as another user: let it into home, but not into "locked".
  fs::permissions(home_, fs::perms::all);
  fs::permissions(root_, fs::perms::all);
  Outcome o = Sftp("-get missing.txt " + (local_ / "x").string() +
                       "\n"
                       "-rm missing.txt\n"
                       "-get noread " +
                       (local_ / "y").string() +
                       "\n"
                       "-put " +
                       (local_ / "a.txt").string() +
                       " locked/a.txt\n"
                       "-mkdir locked/sub\n"
                       "-rename missing.txt other.txt\n",
                   /*as_other_user=*/true);
  EXPECT_EQ(o.exit_code, 0) << o.output;  // '-' lets the batch go on after each failure
  const std::string h = home_.string();
  for (const std::string& line : {
           "File \"" + h + "/missing.txt\" not found.",
           "remote delete " + h + "/missing.txt: No such file or directory",
           "remote open \"" + h + "/noread\": Permission denied",
           "dest open \"" + h + "/locked/a.txt\": Permission denied",
           "remote mkdir \"" + h + "/locked/sub\": Permission denied",
       }) {
    EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n--- output:\n" << o.output;
  }
  EXPECT_FALSE(fs::exists(local_ / "x"));
  EXPECT_FALSE(fs::exists(home_ / "locked" / "a.txt"));

  // Without '-' the batch stops at the first failure and the client says so by its
  // exit status.
  EXPECT_NE(Sftp("get missing.txt " + (local_ / "x").string() + "\n").exit_code, 0);
}

}  // namespace
}  // namespace vq::sftp
