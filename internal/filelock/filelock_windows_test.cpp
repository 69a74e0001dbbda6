// The Windows lock under a real Windows API (run under Wine by the Windows check).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/filelock/filelock.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::filelock {
namespace {

namespace stdfs = std::filesystem;

class FileLockWindowsTest : public ::testing::Test {
 protected:
  std::string Path(const char* rel) const { return (root_ / rel).string(); }
  vq::testing::TempDir tmp_{"vq-filelock-"};
  stdfs::path root_ = tmp_.Root();
};

TEST_F(FileLockWindowsTest, TwoHandlesConflictAndTheFileStays) {
  const std::string path = Path("state\\peer\\session.lock");
  auto first = TryAcquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = TryAcquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(Error::Wrap("x: %w", second.error()), ErrAlreadyLocked));
  EXPECT_EQ(*IsLockedIfExists(path), true);
  (*first)();
  (*first)();
  EXPECT_EQ(*IsLockedIfExists(path), false);
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_EQ(stdfs::file_size(path), 0u);
  auto again = TryAcquire(path);
  ASSERT_TRUE(again.has_value());
  (*again)();
}

TEST_F(FileLockWindowsTest, ProbingCreatesNothing) {
  EXPECT_EQ(*IsLockedIfExists(Path("missing\\session.lock")), false);
  EXPECT_FALSE(stdfs::exists(root_ / "missing"));
  EXPECT_EQ(*IsLockedIfExists(Path("session.lock")), false);
  EXPECT_FALSE(stdfs::exists(root_ / "session.lock"));
}

TEST_F(FileLockWindowsTest, ReadSharedDoesNotHinderAWriter) {
  const std::string path = Path("host_state.json");
  std::wstring wide = (root_ / "host_state.json").wstring();
  // A writer that shares reading only, as an editor might.
  HANDLE w = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "{\"a\":1}", 7, &n, nullptr));
  EXPECT_EQ(*ReadShared(path), "{\"a\":1}");
  CloseHandle(w);

  auto missing = ReadShared(Path("nope.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().message().rfind("open " + Path("nope.json") + ": ", 0), 0u)
      << missing.error().message();
  EXPECT_FALSE(ReadShared(std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace vq::filelock
