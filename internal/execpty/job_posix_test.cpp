#include <gtest/gtest.h>

#include "internal/execpty/job.h"
#include "internal/execpty/test_util_posix.h"

namespace vq::execpty {
namespace {

TEST(Job, ClosingTwiceOrEmptyDoesNothing) {
  auto job = newKillOnCloseJob();
  ASSERT_NE(job, nullptr);
  job->assignPID(0);
  job->assignPID(-5);
  job->close();
  job->close();
  job->assignPID(::getpid());  // after the close: ignored, or this test would die
  job->close();
}

TEST(Job, TreeKillOfAProcessThatIsGoneFails) {
  // The id of a process that has exited and been reaped.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  Status s = killProcessTree(pid);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not found"), std::string::npos);
}

}  // namespace
}  // namespace vq::execpty
