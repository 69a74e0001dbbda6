// WriteFileAtomic on the Windows API (run under Wine by the Windows check).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/proto/atomic_file.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::proto {
namespace {

namespace stdfs = std::filesystem;

std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool NoTemporaryFiles(const stdfs::path& dir) {
  for (auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) return false;
  }
  return true;
}

TEST(WriteFileAtomicWindows, ReplacesAndCleansUp) {
  vq::testing::TempDir tmp("vq-atomic-");
  stdfs::path root = tmp.Root();
  stdfs::path target = root / "a" / "host_state.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(target.string(), "two", 0600));
  EXPECT_EQ(Read(target), "two");
  EXPECT_TRUE(NoTemporaryFiles(target.parent_path()));

  stdfs::create_directories(root / "a" / "taken" / "inside");
  EXPECT_FALSE(WriteFileAtomic((root / "a" / "taken").string(), "x", 0600).has_value());
  EXPECT_TRUE(NoTemporaryFiles(target.parent_path()));
}

}  // namespace
}  // namespace vq::proto
