#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "internal/execpty/command.h"
#include "internal/execpty/job.h"
#include "internal/execpty/terminal.h"
#include "testing/processes/processes_posix.h"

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

// ---- Jobs that turn on the helpers that hold them ----
//
// What a command or a shell can do to its job root (its parent) or the zygote (the
// root's parent) as the user it runs as: stop it, kill it, trace it. Whatever it does,
// the stop (a fired context for a command, Close for a terminal: what the user's stop
// and the session's end both do) returns, and every process of the job is gone within
// the stop's 2 seconds.

constexpr auto kStopBound = 2s;
// Only to end a test that would otherwise hang: what is asserted is the return.
constexpr auto kHangBound = 15s;

// Runs fn on a thread of its own: true when it returned within `bound`. When it did
// not, `unstick` runs before the thread is joined, so a failure ends the test.
bool returnsWithin(const std::function<void()>& fn, std::chrono::milliseconds bound,
                   const std::function<void()>& unstick) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  bool in_time = returned.wait_for(bound) == std::future_status::ready;
  if (!in_time) unstick();
  t.join();
  return in_time;
}

// Continues and kills the processes, so that a failed test leaves nothing behind and
// no thread waiting for them.
void release(const std::vector<int>& pids) {
  for (int pid : pids) {
    if (pid <= 1) continue;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
  }
}

// Each dies within the stop's bound; what does not is killed.
void expectGoneWithinTheStop(const std::vector<int>& pids) {
  for (int pid : pids) {
    ASSERT_GT(pid, 1);
    bool died = testing::diesWithin(pid, kStopBound);
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    EXPECT_TRUE(died) << "process " << pid << " " << comm << " ("
                      << testing::procState(pid).value_or('?') << ", parent "
                      << testing::procStatField(pid, 4) << ") outlived the stop";
    if (!died) release({pid});
  }
}

// Waits until the process is stopped (or gone).
void awaitStopped(int pid) {
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto st = testing::procState(pid);
    if (!st || *st == 'T' || *st == 't' || std::chrono::steady_clock::now() > end) return;
    std::this_thread::sleep_for(5ms);
  }
}

struct Attack {
  const char* name;
  // What the shell does to its root ($PPID) or the zygote ($Z, the root's parent)
  // once a daemon that left its session runs.
  const char* blow;
  enum { strikes, stops_root, traces_root } kind;
  bool kills_root;
  // Not for the host's death: the zygote stopped or killed and then the root killed,
  // an instant before the host dies, leaves what the root held to no one.
  bool with_host_death;
};

const Attack kAttacks[] = {
    {"root stopped", "kill -STOP $PPID", Attack::stops_root, false, true},
    // PTRACE_ATTACH (16) through ptrace (101 on x86-64); the tracer stays. Refused
    // for an ordinary user ($D/b says which), which leaves nothing to see to.
    {"root traced",
     "(perl -e 'my $r = syscall(101, 16, $ARGV[0] + 0, 0, 0); open(my $f, \">\", "
     "\"$ENV{D}/b.tmp\"); print $f ($r == 0 ? \"traced\\n\" : \"refused\\n\"); close $f; "
     "rename(\"$ENV{D}/b.tmp\", \"$ENV{D}/b\"); sleep 1000' $PPID &)",
     Attack::traces_root, false, true},
    {"root killed", "kill -9 $PPID", Attack::strikes, true, true},
    {"zygote stopped", "kill -STOP $Z", Attack::strikes, false, true},
    {"zygote stopped, then root killed", "kill -STOP $Z; kill -9 $PPID", Attack::strikes, true,
     false},
    {"zygote killed, then root killed", "kill -9 $Z; kill -9 $PPID", Attack::strikes, true, false},
};

// The attack as a script for a shell: the daemon writes its id into $D/d, the shell
// then "$PPID $$ $Z" (the job root, itself, the zygote) into $D/p, and strikes. When
// the root's parent is not the zygote, no report comes.
std::string attackScript(const std::string& dir, const Attack& attack) {
  return "export D=" + dir +
         "\n"
         "setsid sh -c 'echo $$ >$D/d.tmp; mv $D/d.tmp $D/d; exec sleep 1000' </dev/null "
         ">/dev/null 2>&1 &\n"
         "while [ ! -e $D/d ]; do sleep 0.01; done; Z=$(cut -d' ' -f4 /proc/$PPID/stat)\n"
         "[ \"$(cat /proc/$Z/comm)\" = vq-job-zygote ] && { echo $PPID $$ $Z >$D/p.tmp; mv "
         "$D/p.tmp $D/p; " +
         attack.blow + "; }\n";
}

// The daemon, the root, the shell and the zygote of an attack, once it has struck.
std::vector<int> attackPids(const std::string& dir) {
  std::vector<int> pids = testing::reportedPids(dir + "/d");
  for (int p : testing::reportedPids(dir + "/p")) pids.push_back(p);
  return pids;
}

// Waits until the blow has had its effect on the root: whether the root is done for
// (killed, or stopped or traced, which the host does not wait out).
bool awaitBlow(const Attack& attack, const std::string& dir, int root) {
  if (attack.kind == Attack::traces_root) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(dir + "/b") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    std::string got;
    std::getline(std::ifstream(dir + "/b"), got);
    if (got != "traced") return false;
    awaitStopped(root);
    return true;
  }
  if (attack.kind == Attack::stops_root) awaitStopped(root);
  // The report comes before the blow: a stop that came first would kill the shell
  // before it struck, and the root, never killed, would rightly live on.
  if (attack.kills_root) (void)testing::diesWithin(root, kHangBound);
  return attack.kind == Attack::stops_root || attack.kills_root;
}

// What must end with the job: the daemon and the shell, and the root when it is done
// for (a root left whole serves the next start; the zygote serves others too).
std::vector<int> jobPids(const std::vector<int>& pids, bool root_done_for) {
  if (pids.size() < 3) return pids;
  if (root_done_for) return {pids[0], pids[1], pids[2]};
  return {pids[0], pids[2]};
}

TEST(HostileJob, ACommandEndsWithTheStopWhateverItDoesToItsRoot) {
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.name);
    TempDir dir;
    auto [ctx, cancel] = WithCancel(Context());
    std::string script = attackScript(dir.path(), attack) + "exec sleep 1000\n";
    std::vector<int> pids;
    bool root_done_for = true;
    bool returned = returnsWithin(
        [&, ctx = ctx, cancel = cancel] {
          std::thread blow([&, cancel] {
            pids = attackPids(dir.path());
            if (pids.size() == 4) root_done_for = awaitBlow(attack, dir.path(), pids[1]);
            cancel();
          });
          (void)RunCommand(ctx, script, {}, {}, {});
          blow.join();
        },
        kHangBound, [&] { release(pids); });
    EXPECT_TRUE(returned) << "the command did not end with the stop";
    ASSERT_EQ(pids.size(), 4u);
    expectGoneWithinTheStop(jobPids(pids, root_done_for));
  }
}

TerminalOptions shellIn(const std::string& dir) {
  TerminalOptions o;
  o.home = dir;
  o.shell = "/bin/sh";
  o.env = std::vector<std::string>{"HOME=" + dir, "PATH=/usr/bin:/bin", "TERM=xterm"};
  return o;
}

TEST(HostileJob, ATerminalClosesWhateverItsShellDoesToItsRoot) {
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.name);
    TempDir dir;
    auto term = NewTerminal(newKillOnCloseJob(), shellIn(dir.path()));
    ASSERT_TRUE(term->Attach(30, 120));
    ASSERT_TRUE(term->Write(attackScript(dir.path(), attack)));
    std::vector<int> pids = attackPids(dir.path());
    ASSERT_EQ(pids.size(), 4u);
    bool root_done_for = awaitBlow(attack, dir.path(), pids[1]);
    bool returned = returnsWithin([&] { term->Close(); }, kHangBound, [&] { release(pids); });
    EXPECT_TRUE(returned) << "Close did not return";
    expectGoneWithinTheStop(jobPids(pids, root_done_for));
  }
}

std::vector<int> zygotes() { return testing::childrenNamed(::getpid(), "vq-job-zygote"); }

// The zygote is shared by every later start: stopped, it must hold up none of them,
// commands and terminals started at the same time.
TEST(HostileJob, AStoppedZygoteHoldsUpNoStart) {
  constexpr int kStarts = 5;
  ASSERT_EQ(RunCommand(Context(), "true", {}, {}, {}), 0);
  auto zygote = zygotes();
  ASSERT_EQ(zygote.size(), 1u);
  ::kill(zygote[0], SIGSTOP);
  awaitStopped(zygote[0]);

  TempDir dir;
  auto report = [&](const std::string& name) {
    std::string f = dir.path() + "/" + name;
    return "echo $$ >" + f + ".tmp; mv " + f + ".tmp " + f;
  };
  std::vector<std::pair<Context, CancelFunc>> stops;
  std::vector<std::shared_ptr<Terminal>> terminals;
  for (int i = 0; i < kStarts; ++i) {
    stops.push_back(WithCancel(Context()));
    terminals.push_back(NewTerminal(newKillOnCloseJob(), shellIn(dir.path())));
  }
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      (void)RunCommand(stops[i].first, report("c" + std::to_string(i)) + "; exec sleep 1000", {},
                       {}, {});
    });
    starts.emplace_back([&, i] {
      if (terminals[i]->Attach(30, 120)) {
        (void)terminals[i]->Write(report("t" + std::to_string(i)) + "\n");
      }
    });
  }
  std::vector<int> pids;
  for (const char* kind : {"c", "t"}) {
    for (int i = 0; i < kStarts; ++i) {
      auto got = testing::reportedPids(dir.path() + "/" + kind + std::to_string(i), kHangBound);
      if (got.size() == 1) {
        pids.push_back(got[0]);
      } else {
        ADD_FAILURE() << kind << i << " never ran";
        ::kill(zygote[0], SIGCONT);  // lets the held starts go on
      }
    }
  }
  bool stopped = returnsWithin(
      [&] {
        for (auto& [ctx, cancel] : stops) cancel();
        for (auto& t : terminals) t->Close();
        for (auto& t : starts) t.join();
      },
      kHangBound,
      [&] {
        ::kill(zygote[0], SIGCONT);
        release(pids);
      });
  EXPECT_TRUE(stopped);
  expectGoneWithinTheStop(pids);
  ::kill(zygote[0], SIGCONT);
}

// The processes under the roots run as the same user as the roots and the zygote:
// neither their memory nor their descriptors (which carry the streams of later
// processes) may be had, by a command or in the terminal. /proc/PID/mem opens under
// the same check as a trace and pidfd_getfd.
TEST(HostileJob, NeitherTheRootNorTheZygoteCanBeTracedByTheirUser) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);  // for the ordinary user the host runs as
  const char* probe =
      "z=$(cut -d' ' -f4 /proc/$PPID/stat); r=; for p in $PPID $z; do "
      "if (exec 3</proc/$p/mem) 2>/dev/null; then r=\"$r opened\"; else r=\"$r refused\"; fi; "
      "done; echo $r >$D/$N.tmp; mv $D/$N.tmp $D/$N\n";
  std::string cmd = "D=" + dir.path() + " N=c; " + probe + "exec sleep 1000";
  std::string term = "D=" + dir.path() + " N=t; " + probe;
  std::string report = dir.path() + "/host";
  pid_t host = ::fork();
  if (host == 0) {
    // Run by root: as nobody, an ordinary user, with no right to trace another's
    // processes and every right over its own dumpable ones.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execl(VQ_STAND_IN_HOST, VQ_STAND_IN_HOST, report.c_str(), cmd.c_str(), term.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(host, 0);
  for (const char* n : {"/c", "/t"}) {
    std::string f = dir.path() + n;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(f) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(f);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "refused refused") << n << ": the root's and the zygote's memory";
  }
  ::kill(host, SIGKILL);
  int st;
  ASSERT_EQ(::waitpid(host, &st, 0), host);
}

// The host killed after its command and its shell have each stopped, traced or killed
// their root, or stopped the zygote: nothing of either job lives on, daemons included,
// and neither does the zygote.
TEST(HostileJob, HostDeathEndsJobsThatTurnedOnTheirRoots) {
  for (const Attack& attack : kAttacks) {
    if (!attack.with_host_death) continue;
    SCOPED_TRACE(attack.name);
    TempDir cmd_dir, term_dir;
    std::string report = cmd_dir.path() + "/host";
    std::string cmd = attackScript(cmd_dir.path(), attack) + "exec sleep 1000";
    std::string term = attackScript(term_dir.path(), attack);
    pid_t host = ::fork();
    if (host == 0) {
      ::execl(VQ_STAND_IN_HOST, VQ_STAND_IN_HOST, report.c_str(), cmd.c_str(), term.c_str(),
              nullptr);
      ::_exit(127);
    }
    ASSERT_GT(host, 0);
    std::vector<int> pids = attackPids(cmd_dir.path());
    for (int p : attackPids(term_dir.path())) pids.push_back(p);
    ASSERT_EQ(pids.size(), 8u);
    awaitBlow(attack, cmd_dir.path(), pids[1]);
    awaitBlow(attack, term_dir.path(), pids[5]);
    ::kill(host, SIGKILL);
    int st;
    ASSERT_EQ(::waitpid(host, &st, 0), host);
    expectGoneWithinTheStop(pids);
  }
}
}  // namespace
}  // namespace vq::execpty
