// The SFTP file layer on Windows (run under Wine by the Windows layer check): the
// client's path forms, and the calls the server makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/env.h"
#include "internal/sftp/sftp_fs.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::sftp {
namespace {

namespace fs = std::filesystem;

class SftpFsWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FileSystem::Create(dir_.string());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fsys_.emplace(std::move(*f));
  }
  vq::testing::TempDir tmp_{"vq-sftp-fs-"};
  fs::path dir_ = tmp_.Root();
  std::optional<FileSystem> fsys_;
};

TEST_F(SftpFsWindows, PathsInTheClientsForm) {
  const std::string& home = fsys_->Home();
  // "/C:/Users/..." with forward slashes.
  ASSERT_GE(home.size(), 4u);
  EXPECT_EQ(home[0], '/');
  EXPECT_EQ(home[2], ':');
  EXPECT_EQ(home.find('\\'), std::string::npos);
  EXPECT_EQ(*fsys_->RealPath("."), home);
  EXPECT_EQ(*fsys_->RealPath(""), home);
  // The last component may be missing, its parent may not.
  EXPECT_EQ(*fsys_->RealPath("new.txt"), home + "/new.txt");
  EXPECT_EQ(*fsys_->RealPath("a/../b"), home + "/b");
  auto missing_parent = fsys_->RealPath("nope/new.txt");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(StatusOf(missing_parent.error()), SSH_FX_NO_SUCH_FILE);
  // An absolute client path reaches the same file as the relative one.
  ASSERT_TRUE(fsys_->Mkdir("sub", Attrs{}).has_value());
  EXPECT_TRUE(fsys_->Stat(home + "/sub").has_value());
  EXPECT_TRUE(fsys_->Stat(home.substr(1) + "/sub").has_value());  // "C:/..." too
}

TEST_F(SftpFsWindows, FilesReadWriteStatAndList) {
  auto f = fsys_->Open("f.bin", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC, Attrs{});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(f->WriteAt(5, "world").has_value());
  ASSERT_TRUE(f->WriteAt(0, "hello").has_value());
  ASSERT_TRUE(f->Sync().has_value());
  auto st = f->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 10u);
  EXPECT_EQ(st->permissions & 0170000, 0100000u);
  Attrs times;
  times.flags = SSH_FILEXFER_ATTR_ACMODTIME;
  times.atime = 1000000000;
  times.mtime = 1200000000;
  ASSERT_TRUE(f->SetStat(times).has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(fsys_->Stat("f.bin")->mtime, 1200000000u);

  auto r = fsys_->Open("f.bin", SSH_FXF_READ, Attrs{});
  ASSERT_TRUE(r.has_value());
  char buf[32];
  EXPECT_EQ(*r->ReadAt(0, buf, sizeof buf), 10u);
  EXPECT_EQ(std::string(buf, 10), "helloworld");
  EXPECT_EQ(*r->ReadAt(10, buf, sizeof buf), 0u);

  auto app = fsys_->Open("f.bin", SSH_FXF_WRITE | SSH_FXF_APPEND, Attrs{});
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(app->WriteAt(0, "!").has_value());
  ASSERT_TRUE(app->Close().has_value());
  EXPECT_EQ(fsys_->Stat("f.bin")->size, 11u);

  ASSERT_TRUE(fsys_->Mkdir("d", Attrs{}).has_value());
  auto d = fsys_->OpenDir(".");
  ASSERT_TRUE(d.has_value());
  std::set<std::string> names;
  for (;;) {
    auto batch = d->Next(1);
    ASSERT_TRUE(batch.has_value());
    if (batch->empty()) break;
    for (const auto& e : *batch) {
      names.insert(e.name);
      if (e.name == "d") {
        EXPECT_EQ(e.attrs.permissions & 0170000, 040000u);
      }
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "d", "f.bin"}));
  EXPECT_FALSE(fsys_->OpenDir("f.bin").has_value());
}

TEST_F(SftpFsWindows, NamespaceOperationsAndTheirErrors) {
  std::ofstream(dir_ / "a") << "a";
  std::ofstream(dir_ / "b") << "b";
  EXPECT_FALSE(fsys_->Rename("a", "b", false).has_value());  // the plain rename keeps b
  ASSERT_TRUE(fsys_->Rename("a", "b", true).has_value());
  EXPECT_EQ(fsys_->Stat("b")->size, 1u);
  EXPECT_FALSE(fsys_->Stat("a").has_value());

  ASSERT_TRUE(fsys_->Link("b", "hard").has_value());
  ASSERT_TRUE(fsys_->Remove("hard").has_value());

  ASSERT_TRUE(fsys_->Mkdir("d", Attrs{}).has_value());
  auto rm_dir = fsys_->Remove("d");
  ASSERT_FALSE(rm_dir.has_value());
  EXPECT_EQ(StatusOf(rm_dir.error()), SSH_FX_FAILURE);
  ASSERT_TRUE(fsys_->Rmdir("d").has_value());

  auto missing = fsys_->Open("missing", SSH_FXF_READ, Attrs{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(StatusOf(missing.error()), SSH_FX_NO_SUCH_FILE);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
  auto excl = fsys_->Open("b", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL, Attrs{});
  EXPECT_FALSE(excl.has_value());

  auto vfs = fsys_->StatVfs(".");
  ASSERT_TRUE(vfs.has_value()) << vfs.error().message();
  EXPECT_GT(vfs->bsize, 0u);
  EXPECT_GE(vfs->blocks, vfs->bfree);
}

// The C runtime's time zone for the length of a test. localtime_s reads TZ only
// when _tzset runs, and _putenv_s is the call that sets the runtime's own copy of
// the environment as well as the process's.
class CrtTimeZone {
 public:
  explicit CrtTimeZone(const char* tz) : old_(env::Get("TZ")) {
    _putenv_s("TZ", tz);
    _tzset();
  }
  ~CrtTimeZone() {
    _putenv_s("TZ", old_.c_str());  // "" removes it
    _tzset();
  }
  CrtTimeZone(const CrtTimeZone&) = delete;
  CrtTimeZone& operator=(const CrtTimeZone&) = delete;

 private:
  std::string old_;
};

// The long name that "ls -l" prints, date included, in local time (here UTC+8):
// the time of day within half a year of now, the year beyond it.
TEST(SftpLongNameWindows, LikeLsInLocalTime) {
  CrtTimeZone beijing("CST-8");
  const std::int64_t now = 1798999200;  // 2027-01-03 18:00 UTC, 2027-01-04 02:00 here
  struct Case {
    const char* name;
    std::uint32_t permissions;
    std::uint32_t mtime;
    const char* want;
  } cases[] = {
      // 2027-01-03 17:05 UTC: the local date is the next day.
      {"today", 0100644, 1798995900,
       "-rw-r--r--    1 alice    staff        1234 Jan  4 01:05 today"},
      {"two-digit day", 0100600, 1798214340,
       "-rw-------    1 alice    staff        1234 Dec 25 23:59 two-digit day"},
      {"older than half a year", 040755, 1780623000,
       "drwxr-xr-x    1 alice    staff        1234 Jun  5  2026 older than half a year"},
      {"far ahead", 0100644, 1819728000,
       "-rw-r--r--    1 alice    staff        1234 Sep  1  2027 far ahead"},
  };
  for (const Case& c : cases) {
    DirEntry e;
    e.name = c.name;
    e.owner = "alice";
    e.group = "staff";
    e.attrs.flags =
        SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
    e.attrs.size = 1234;
    e.attrs.permissions = c.permissions;
    e.attrs.mtime = c.mtime;
    EXPECT_EQ(LongName(e, now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vq::sftp
