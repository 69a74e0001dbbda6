// WriteFileAtomic: the target is the old file or the new one, and no temporary
// file survives, also when a step fails.
#include "internal/proto/atomic_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/tempdir/temp_dir.h"

namespace vq::proto {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(root_, fs::perms(0755)); }
  // What a test made unwritable must be writable again for the directory to go.
  void TearDown() override {
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(root_, ec)) {
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Names in the directory other than the ones given.
  static std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(".tmp-", 0) == 0) names.push_back(e.path().string());
    }
    return names;
  }

  vq::testing::TempDir tmp_{"vq-atomic-"};
  fs::path root_ = tmp_.Root();
};

TEST_F(WriteFileAtomicTest, CreatesDirectoriesAndReplacesTheFile) {
  fs::path target = root_ / "a" / "b" / "host_state.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "first\n", 0600));
  EXPECT_EQ(Read(target), "first\n");
#ifndef _WIN32  // Windows has no permission bits
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  ASSERT_TRUE(WriteFileAtomic(target.string(), "second", 0640));
  EXPECT_EQ(Read(target), "second");
#ifndef _WIN32
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  ASSERT_TRUE(WriteFileAtomic(target.string(), "", 0600));
  EXPECT_EQ(Read(target), "");
  EXPECT_TRUE(Leftovers(target.parent_path()).empty());
}

TEST_F(WriteFileAtomicTest, RenameOntoADirectoryLeavesNoTemporaryFile) {
  fs::path target = root_ / "taken";
  fs::create_directories(target / "inside");
  auto st = WriteFileAtomic(target.string(), "data", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(Leftovers(root_).empty());
}

TEST_F(WriteFileAtomicTest, FailedWriteKeepsTheOldContents) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX file-size limit (RLIMIT_FSIZE) to make the write fail";
#else
  fs::path target = root_ / "host_state.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "old contents", 0600));
  // A file-size limit makes the write itself fail part-way, even for root.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(target.string(), std::string(4096, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("write "), std::string::npos) << st.error().message();
  EXPECT_EQ(Read(target), "old contents");
  EXPECT_TRUE(Leftovers(root_).empty());
#endif
}

TEST_F(WriteFileAtomicTest, ParentThatIsAFileFailsBeforeCreatingAnything) {
  fs::path blocker = root_ / "file";
  std::ofstream(blocker) << "x";
  auto st = WriteFileAtomic((blocker / "sub" / "host_state.json").string(), "data", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("mkdir"), std::string::npos) << st.error().message();
  EXPECT_EQ(Read(blocker), "x");
}

// A directory the writer may not create files in: as an unprivileged user in a
// child process, since root ignores permission bits.
TEST_F(WriteFileAtomicTest, ReadOnlyDirectoryFailsCleanly) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits and an unprivileged child (fork, setuid)";
#else
  fs::path dir = root_ / "ro";
  fs::create_directories(dir);
  fs::path target = dir / "host_state.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "old", 0644));
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto st = WriteFileAtomic(target.string(), "new", 0600);
    ::_exit(!st.has_value() && st.error().message().find("Permission denied") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(target), "old");
  EXPECT_TRUE(Leftovers(dir).empty());
#endif
}

// What killed writes leave goes, and nothing else: only names the writer gives its
// temporary files, only files, only in the target's own folder.
TEST_F(WriteFileAtomicTest, RemoveStaleTemporariesTakesOnlyTheWritersFiles) {
  const fs::path dir = root_ / "state";
  const fs::path target = dir / "host_state.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "record", 0600));
  const std::vector<std::string> stale = {".tmp-0", ".tmp-7", ".tmp-1234567890123456789",
                                          ".tmp-18446744073709551615"};
  const std::vector<std::string> kept = {"session.lock", ".tmp-",       ".tmp-00",
                                         ".tmp-07",      ".tmp--1",     ".tmp-+1",
                                         ".tmp-1a",      ".tmp-1.json", ".tmp-18446744073709551616",
                                         ".TMP-1",       "x.tmp-1",     "tmp-1",
                                         ".tmp-0x1"};
  for (const auto& name : stale) std::ofstream(dir / name) << "cut short";
  for (const auto& name : kept) std::ofstream(dir / name) << name;
  fs::create_directories(dir / ".tmp-5");
  std::ofstream(dir / ".tmp-5" / "inside") << "x";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / ".tmp-6") << "x";
  fs::create_directories(root_ / "other");
  std::ofstream(root_ / "other" / ".tmp-8") << "x";
#ifndef _WIN32
  // A link goes as itself; what it points to stays.
  std::ofstream(root_ / "pointed-to") << "x";
  fs::create_symlink(root_ / "pointed-to", dir / ".tmp-9");
#endif

  ASSERT_TRUE(RemoveStaleTemporaries(target.string()));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(Read(dir / name), name);
  EXPECT_EQ(Read(target), "record");
  EXPECT_EQ(Read(dir / ".tmp-5" / "inside"), "x");
  EXPECT_EQ(Read(dir / "sub" / ".tmp-6"), "x");
  EXPECT_EQ(Read(root_ / "other" / ".tmp-8"), "x");
#ifndef _WIN32
  EXPECT_FALSE(fs::is_symlink(dir / ".tmp-9"));
  EXPECT_EQ(Read(root_ / "pointed-to"), "x");
#endif

  // Before the first save there is no folder, and nothing to do.
  EXPECT_TRUE(RemoveStaleTemporaries((root_ / "none" / "host_state.json").string()));
  EXPECT_FALSE(fs::exists(root_ / "none"));
}

// The system stops reading a path at a NUL: such a path must not replace the file
// named by its first part.
TEST_F(WriteFileAtomicTest, PathHoldingANulIsRefused) {
  fs::path target = root_ / "host_state.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "old", 0600));
  auto st = WriteFileAtomic(target.string() + std::string("\0.bak", 5), "new", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(target), "old");
  EXPECT_TRUE(Leftovers(root_).empty());
}

}  // namespace
}  // namespace vq::proto
