// Job objects with kill-on-close, against real processes: cmd.exe and the ping it
// starts.
#include <gtest/gtest.h>

#include "internal/execpty/job.h"
#include "internal/execpty/platform.h"
#include "internal/execpty/windows_test_util.h"

namespace vq::execpty {
namespace {

using testing::childrenOf;
using testing::eventually;
using testing::running;

// cmd.exe running a ping that lasts about a minute: a child and a grandchild.
detail::StartedProcess startPingTree() {
  auto p = detail::startProcess({"cmd.exe", {"/c", "ping -n 60 127.0.0.1 >nul"}, ""});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return std::move(*p);
}

TEST(WindowsJob, CloseKillsChildAndGrandchildAndIsIdempotent) {
  auto job = newKillOnCloseJob();
  ASSERT_NE(job, nullptr);
  auto tree = startPingTree();
  DWORD cmd = static_cast<DWORD>(tree.process->pid());
  job->assignPID(static_cast<int>(cmd));
  std::vector<DWORD> kids;
  ASSERT_TRUE(eventually([&] { return !(kids = childrenOf(cmd, L"ping.exe")).empty(); }))
      << "cmd.exe never started ping";
  job->close();
  job->close();
  EXPECT_TRUE(eventually([&] { return !running(cmd) && !running(kids[0]); }));
}

TEST(WindowsJob, AssignAfterCloseDoesNothing) {
  auto job = newKillOnCloseJob();
  ASSERT_NE(job, nullptr);
  job->close();
  auto tree = startPingTree();
  DWORD cmd = static_cast<DWORD>(tree.process->pid());
  job->assignPID(static_cast<int>(cmd));
  job->assignPID(0);
  EXPECT_TRUE(running(cmd));
  std::vector<DWORD> kids;
  ASSERT_TRUE(eventually([&] { return !(kids = childrenOf(cmd, L"ping.exe")).empty(); }));
  for (DWORD pid : {kids[0], cmd}) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h != nullptr) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  }
}

}  // namespace
}  // namespace vq::execpty
