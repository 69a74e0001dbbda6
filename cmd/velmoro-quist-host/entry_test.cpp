#include "cmd/velmoro-quist-host/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/tempdir/temp_dir.h"

namespace vq::entry {
namespace {

namespace fs = std::filesystem;

// A fresh directory tree: app/bin/<exe>, app/Resources, and a working directory.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "app" / "bin");
    fs::create_directories(root_ / "app" / "Resources");
    fs::create_directories(root_ / "cwd");
    old_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    exe_ = (root_ / "app" / "bin" / "velmoro-quist-host").string();
  }
  void TearDown() override { fs::current_path(old_); }
  static void Write(const fs::path& p, const std::string& text = "{") { std::ofstream(p) << text; }
  vq::testing::TempDir tmp_{"vq-discovery-"};
  fs::path root_ = tmp_.Root(), old_;
  std::string exe_;
};

TEST_F(DiscoveryTest, BesideTheExecutableWinsOverResourcesOverWorkingDirectory) {
  EXPECT_EQ(FindBuiltinInvitation(exe_), "");
  Write(root_ / "cwd" / "invite.json");
  EXPECT_EQ(FindBuiltinInvitation(exe_), "invite.json");
  Write(root_ / "app" / "Resources" / "invite.json");
  EXPECT_EQ(FindBuiltinInvitation(exe_), (root_ / "app" / "Resources" / "invite.json").string());
  Write(root_ / "app" / "bin" / "invite.json");
  EXPECT_EQ(FindBuiltinInvitation(exe_), (root_ / "app" / "bin" / "invite.json").string());
}

// Makes a symbolic link, or skips the test where none can be made (Wine makes none;
// Windows only for an administrator or in developer mode).
#define VQ_SYMLINK_OR_SKIP(target, link)                                            \
  do {                                                                              \
    std::error_code ec;                                                             \
    fs::create_symlink(target, link, ec);                                           \
    if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message(); \
  } while (false)

TEST_F(DiscoveryTest, DirectoriesAndDanglingLinksAreSkippedBrokenFilesAreNot) {
  fs::create_directory(root_ / "app" / "bin" / "invite.json");
  VQ_SYMLINK_OR_SKIP(root_ / "nowhere.json", root_ / "app" / "Resources" / "invite.json");
  Write(root_ / "cwd" / "invite.json", "not json at all");
  EXPECT_EQ(FindBuiltinInvitation(exe_), "invite.json");
}

TEST_F(DiscoveryTest, LinksAreFollowedWhenTesting) {
  Write(root_ / "real.json");
  VQ_SYMLINK_OR_SKIP(root_ / "real.json", root_ / "app" / "bin" / "invite.json");
  EXPECT_EQ(FindBuiltinInvitation(exe_), (root_ / "app" / "bin" / "invite.json").string());
}

TEST_F(DiscoveryTest, UnknownExecutableLeavesOnlyTheWorkingDirectory) {
  Write(root_ / "app" / "bin" / "invite.json");
  EXPECT_EQ(FindBuiltinInvitation(""), "");
  Write(root_ / "cwd" / "invite.json");
  EXPECT_EQ(FindBuiltinInvitation(""), "invite.json");
}

TEST(ExecutablePathTest, NamesThisTestBinary) {
  std::string p = ExecutablePath();
  ASSERT_FALSE(p.empty());
#ifdef _WIN32
  EXPECT_EQ(fs::u8path(p).filename(), "entry_test.exe");
  EXPECT_TRUE(fs::is_regular_file(fs::u8path(p)));
#else
  EXPECT_TRUE(fs::equivalent(p, "/proc/self/exe"));
#endif
}

}  // namespace
}  // namespace vq::entry
