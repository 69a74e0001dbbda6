#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/execpty/command.h"
#include "internal/execpty/job.h"
#include "internal/execpty/terminal.h"
#include "internal/execpty/test_util_posix.h"

namespace vq::execpty {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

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

// ---- Daemons: processes that leave their session and their parent ----

// The ways a shell user puts a program out of reach of its session and its parent.
// Each runs `mark FILE`, which writes its process id into FILE and sleeps.
const char* const kEscapes[] = {
    "setsid $MARK $DIR/e1 &",
    "setsid -f $MARK $DIR/e2",
    "(setsid $MARK $DIR/e3 &)",
    "sh -c 'setsid $MARK $DIR/e4 &'",
};
constexpr int kEscapeCount = 4;

// A directory with the `mark` program and the files the escapes report into.
class EscapeDir {
 public:
  EscapeDir() {
    std::string mark = dir_.path() + "/mark";
    // Its streams go nowhere, as a daemon's do: the command's output ends with it.
    std::ofstream(mark) << "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\n"
                        << "echo $$ >\"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nexec sleep 1000\n";
    ::chmod(mark.c_str(), 0700);
  }
  const std::string& path() const { return dir_.path(); }
  // Every escape in one script, with MARK and DIR set first.
  std::string script() const {
    std::string s = "export MARK=" + dir_.path() + "/mark DIR=" + dir_.path() + "\n";
    for (const char* e : kEscapes) s += std::string(e) + "\n";
    return s;
  }
  // Waits for every escape's report: their ids.
  std::vector<int> pids() const {
    std::vector<int> got;
    for (int i = 1; i <= kEscapeCount; ++i) {
      std::string file = dir_.path() + "/e" + std::to_string(i);
      auto end = std::chrono::steady_clock::now() + 20s;
      while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
      }
      int pid = 0;
      std::ifstream(file) >> pid;
      got.push_back(pid);
    }
    return got;
  }

 private:
  TempDir dir_;
};

// Checks that each process has died, and kills what has not, so a failure leaves no
// sleeper behind.
void expectAllDie(const std::vector<int>& pids) {
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    bool died = testing::diesWithin(pid);
    EXPECT_TRUE(died) << "process " << pid << " outlived its job";
    if (!died) ::kill(pid, SIGKILL);
  }
}

// The escapes report before the command ends, which leaves no process of its own.
TEST(JobEscapes, DaemonsOfACommandEndWhenItReturns) {
  EscapeDir dir;
  std::string script = dir.script() +
                       "while ! [ -e $DIR/e1 -a -e $DIR/e2 -a -e $DIR/e3 -a -e "
                       "$DIR/e4 ]; do sleep 0.01; done";
  std::int64_t st = RunCommand(Context(), script, {}, {}, {});
  EXPECT_EQ(st, 0);
  auto pids = dir.pids();
  expectAllDie(pids);
}

TEST(JobEscapes, DaemonsOfTheTerminalEndWithItsClose) {
  EscapeDir dir;
  TerminalOptions o;
  o.home = dir.path();
  o.shell = "/bin/sh";
  o.env = std::vector<std::string>{"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "TERM=xterm"};
  auto term = NewTerminal(newKillOnCloseJob(), o);
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  ASSERT_TRUE(term->Write(dir.script()));
  auto pids = dir.pids();
  term->Close();
  expectAllDie(pids);
}

// A real host process that starts a command and a terminal, each with every escape,
// and is then killed; the command itself and the shell are still running then, and
// a job root waits idle for another start.
TEST(JobEscapes, HostDeathEndsEveryDaemon) {
  EscapeDir cmd_dir, term_dir;
  std::string report = cmd_dir.path() + "/host";
  std::string cmd = cmd_dir.script() + "echo $$ >" + cmd_dir.path() + "/main\nexec sleep 1000";
  pid_t host = ::fork();
  if (host == 0) {
    ::execl(VQ_STAND_IN_HOST, VQ_STAND_IN_HOST, report.c_str(), cmd.c_str(),
            term_dir.script().c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(host, 0);
  std::vector<int> pids = cmd_dir.pids();
  for (int p : term_dir.pids()) pids.push_back(p);
  for (const std::string& file : {cmd_dir.path() + "/main", report}) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    int pid = 0;
    std::ifstream(file) >> pid;
    pids.push_back(pid);  // the command's shell, then the terminal's
  }
  // The host's job roots, the idle one of its short command among them.
  auto zygotes = testing::childrenNamed(host, "vq-job-zygote");
  ASSERT_EQ(zygotes.size(), 1u);
  auto roots = testing::childrenNamed(zygotes[0], "vq-job-root");
  EXPECT_GE(roots.size(), 4u);  // the command's, the terminal's, the idle one, the spare
  pids.insert(pids.end(), roots.begin(), roots.end());
  ::kill(host, SIGKILL);
  int st;
  ASSERT_EQ(::waitpid(host, &st, 0), host);
  expectAllDie(pids);
}

}  // namespace
}  // namespace vq::execpty
