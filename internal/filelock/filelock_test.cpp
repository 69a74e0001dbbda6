// The single-instance lock between real processes and between two descriptors of
// one process.
#include "internal/filelock/filelock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "testing/tempdir/temp_dir.h"

namespace vq::filelock {
namespace {

namespace stdfs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  std::string Path(const char* rel) const { return (root_ / rel).string(); }

  vq::testing::TempDir tmp_{"vq-filelock-"};
  stdfs::path root_ = tmp_.Root();
};

TEST_F(FileLockTest, SecondDescriptorInTheSameProcessIsRefused) {
  const std::string path = Path("state/peer-1/session.lock");
  auto first = TryAcquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = TryAcquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "already locked by another process");
  Error wrapped = Error::Wrap("outer: %w", Error::Wrap("consent: %w", second.error()));
  EXPECT_TRUE(errors::Is(wrapped, ErrAlreadyLocked));
  EXPECT_FALSE(errors::Is(Error("already locked by another process"), ErrAlreadyLocked));
  EXPECT_EQ(*IsLockedIfExists(path), true);

  (*first)();
  (*first)();  // a second call does nothing
  EXPECT_EQ(*IsLockedIfExists(path), false);
  auto again = TryAcquire(path);
  ASSERT_TRUE(again.has_value());
  (*again)();
}

TEST_F(FileLockTest, TakingTheLockCreatesDirectoryAndEmptyFileThatStay) {
  const std::string path = Path("a/b/session.lock");
  auto release = TryAcquire(path);
  ASSERT_TRUE(release.has_value());
#ifndef _WIN32  // Windows has no permission bits; the folder's ACL is the user's own
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  (*release)();
  EXPECT_TRUE(stdfs::is_directory(Path("a/b")));
  EXPECT_EQ(stdfs::file_size(path), 0u);
}

TEST_F(FileLockTest, ProbingCreatesNothing) {
  EXPECT_EQ(*IsLockedIfExists(Path("missing/dir/session.lock")), false);
  EXPECT_FALSE(stdfs::exists(root_ / "missing"));
  EXPECT_EQ(*IsLockedIfExists(Path("session.lock")), false);
  EXPECT_FALSE(stdfs::exists(root_ / "session.lock"));
  // A leftover file nobody holds is free.
  std::ofstream(Path("left.lock")).close();
  EXPECT_EQ(*IsLockedIfExists(Path("left.lock")), false);
  // A path through a regular file is missing too.
  EXPECT_EQ(*IsLockedIfExists(Path("left.lock/session.lock")), false);
  // Anything else is an error, not "free".
  EXPECT_FALSE(IsLockedIfExists(root_.string()).has_value());
}

TEST_F(FileLockTest, FailuresToCreateAreSystemErrors) {
  std::ofstream(Path("file")).close();
  auto r = TryAcquire(Path("file/session.lock"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(errors::Is(r.error(), ErrAlreadyLocked));
  EXPECT_NE(r.error().message().find("mkdir"), std::string::npos) << r.error().message();
}

TEST_F(FileLockTest, SharedAndExclusiveFlags) {
  const std::string path = Path("session.lock");
  auto a = lockWithFlags(path, kLockFailImmediately);
  auto b = lockWithFlags(path, kLockFailImmediately);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());  // two shared holders coexist
  auto x = TryAcquire(path);
  ASSERT_FALSE(x.has_value());
  EXPECT_TRUE(errors::Is(x.error(), ErrAlreadyLocked));
  (*a)();
  (*b)();
  auto y = TryAcquire(path);
  ASSERT_TRUE(y.has_value());
  (*y)();
}

#ifndef _WIN32
// Waits for one byte from the child, so the parent knows the child holds the lock.
bool WaitForByte(int fd) {
  char c;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

TEST_F(FileLockTest, LockOfAKilledProcessIsFree) {
  const std::string path = Path("state/session.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto held = TryAcquire(path);
    char c = held.has_value() ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ASSERT_TRUE(WaitForByte(ready[0]));
  ::close(ready[0]);

  EXPECT_EQ(*IsLockedIfExists(path), true);
  auto refused = TryAcquire(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrAlreadyLocked));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_EQ(*IsLockedIfExists(path), false);
  auto mine = TryAcquire(path);
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  (*mine)();
}
#else
TEST_F(FileLockTest, LockOfAKilledProcessIsFree) {
  GTEST_SKIP() << "the child holding the lock is made by fork(), which Windows lacks";
}
#endif

TEST_F(FileLockTest, ReadSharedReadsWholeFilesAndNamesMissingOnes) {
  const std::string path = Path("host_state.json");
  std::string big(100000, 'x');
  std::ofstream(path, std::ios::binary) << big;
  EXPECT_EQ(*ReadShared(path), big);
  // Held lock or not, reading works.
  auto lock = TryAcquire(path);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(ReadShared(path)->size(), big.size());
  (*lock)();

  for (const char* missing : {"nope.json", "nodir/host_state.json"}) {
    auto r = ReadShared(Path(missing));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
#ifdef _WIN32  // the system's own sentence, in the system's language
    EXPECT_EQ(r.error().message().rfind("open " + Path(missing) + ": ", 0), 0u);
#else
    EXPECT_EQ(r.error().message(), "open " + Path(missing) + ": No such file or directory");
#endif
  }
}

// The system stops reading a path at a NUL: such a path must fail rather than act on
// the file named by its first part.
TEST_F(FileLockTest, PathsHoldingANulAreRefused) {
  const std::string real = Path("session.lock");
  std::ofstream(real) << "data";
  const std::string with_nul = real + std::string("\0.other", 7);
  auto held = TryAcquire(real);
  ASSERT_TRUE(held.has_value());

  auto locked = TryAcquire(with_nul);
  ASSERT_FALSE(locked.has_value());
  EXPECT_FALSE(errors::Is(locked.error(), ErrAlreadyLocked)) << locked.error().message();
  EXPECT_FALSE(IsLockedIfExists(with_nul).has_value());
  EXPECT_FALSE(ReadShared(with_nul).has_value());
  (*held)();
  EXPECT_FALSE(TryAcquire(Path("new") + std::string("\0/x", 3)).has_value());
  EXPECT_FALSE(stdfs::exists(root_ / "new"));
}

}  // namespace
}  // namespace vq::filelock
