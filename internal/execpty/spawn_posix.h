// POSIX process plumbing shared by the terminal, the command runner and the job.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/execpty/platform.h"

namespace vq::execpty::detail {

struct SpawnSpec {
  std::string path;               // absolute
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  std::string dir;                // empty: the host's current directory
  int stdio[3] = {-1, -1, -1};    // become the child's 0, 1 and 2
  bool controlling_tty = false;   // stdio[0] is a terminal to make the controlling one
};

class ChildProcess;
class JobRoot;

// Roots whose process has ended with nothing left under them are kept, up to this
// many, to start later processes without a fork of their own.
inline constexpr std::size_t kMaxIdleRoots = 2;
// What the host holds of each: its control socket and a pidfd of its process.
inline constexpr std::size_t kDescriptorsPerIdleRoot = 2;

// Starts a process under a job root of its own (job_root_posix.h): the root is the
// process's parent and the subreaper of everything it leaves behind, so that a job's
// close can end the whole lot, daemons that left the session included, and so can the
// host's end, however it ends. Nothing of the host is copied: roots are forked by a
// small zygote program that the host started once, and start the process with vfork
// semantics.
// The process leads a new session and process group, gets SIGKILL when its root dies,
// starts with default signal handling and sees only its three standard descriptors.
// Safe from any thread: the death signal follows the root, not the calling thread.
Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& spec);

// The host's environment, "NAME=value" each.
std::vector<std::string> hostEnvironment();

// The root of a process that spawn() started, while anything holds that root;
// nullptr for any other id.
std::shared_ptr<JobRoot> jobRootOf(pid_t pid);

// How long the host waits for a root to answer what it asked (the exit of a killed
// process, the end of everything under the root) before it takes the root for stopped
// or stuck and kills the root and everything under it itself.
inline constexpr std::chrono::milliseconds kRootAnswerBound{500};
// How long a start waits for its root to say that the process runs: past it, the root
// (or the zygote that was to fork it) is taken for stopped, is killed, and the start
// is tried once more on a new one.
inline constexpr std::chrono::milliseconds kStartBound{1000};

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // 'Z' for ended and not reaped, 'T' or 't' for stopped or traced
  pid_t ppid = 0;
  pid_t session = 0;
};
// Read raw and parsed by hand: a tree kill reads it for every process there is.
std::optional<ProcStat> readProcStat(pid_t pid);
// Every process that /proc lists.
std::vector<ProcStat> scanProcs();

// Kills `pid` (when it still exists) and every descendant of it, stopped first so that
// none can fork past the kill.
void killTreeOf(pid_t pid);
// The same for several processes at once.
void killTreesOf(const std::vector<pid_t>& pids);

// A job root's own process, as the root reported it (kRoot).
struct RootProcess {
  pid_t pid = -1;
  int pidfd = -1;            // owned; -1 on a kernel without pidfds
  std::uint64_t zygote = 0;  // the generation of the zygote that forked it
  // True while the root's process exists (when that cannot be told: true).
  bool alive() const;
  // Kills the root and everything under it, unless it has gone already.
  void killTree() const;
  void release();  // closes the pidfd
};

// The host's side of one job root and its process.
class JobRoot {
 public:
  // Takes ownership of `control`, the host's end of the root's control socket, and of
  // the root's pidfd.
  JobRoot(int control, RootProcess root, pid_t child);
  // Kills everything under the root, unless nothing is left, and waits for that; the
  // root then serves a later start, or, when enough roots wait for one, sees the end
  // of its control socket and exits.
  ~JobRoot();
  JobRoot(const JobRoot&) = delete;
  JobRoot& operator=(const JobRoot&) = delete;

  pid_t pid() const { return child_; }
  // Readable when the root has something to say, which Wait then reads.
  int reportsFd() const { return control_; }
  bool Wait(const Context& ctx, Deadline deadline);
  std::optional<ExitState> exitState();
  // SIGKILL to the process (not to its descendants) while it runs.
  void Terminate();
  bool WithRunning(const std::function<void(int)>& fn);
  // Asks the root to kill every process under it and returns at once; a root that
  // does not answer within kRootAnswerBound is killed with everything under it by the
  // next wait for it (or the destructor), which does not wait longer than that.
  void RequestKillAll();
  // The next moment at which a wait must look at the root again because an answer is
  // due, if one is.
  Deadline answerDue();

 private:
  // Kills the root and everything under it when an answer is overdue: true then.
  bool enforceAnswer() VQ_REQUIRES(mu_);
  void armAnswer(Deadline& by) VQ_REQUIRES(mu_);
  // Reads the root's reports until `until` holds, `ctx` fires, `deadline` passes or
  // the root has gone. The threads that wait take turns: one reads, without mu_, the
  // others wait for it.
  void pump(const Context& ctx, Deadline deadline, const std::function<bool()>& until)
      VQ_REQUIRES(mu_);

  const int control_;
  const int wake_;  // eventfd: a waiter's context fired
  RootProcess root_;
  const pid_t child_;
  Mutex mu_;
  CondVar cv_;
  // Until the exit is recorded under mu_ the root keeps the process (a zombie at
  // worst) from being reaped: its id names it.
  bool exited_ VQ_GUARDED_BY(mu_) = false;
  std::optional<ExitState> state_ VQ_GUARDED_BY(mu_);
  bool root_gone_ VQ_GUARDED_BY(mu_) = false;  // the root has exited
  bool done_ VQ_GUARDED_BY(mu_) = false;       // kDone: nothing is under the root
  bool reading_ VQ_GUARDED_BY(mu_) = false;    // a thread is reading the reports
  bool kill_sent_ VQ_GUARDED_BY(mu_) = false;  // kKill went to the root
  // When the exit (after a SIGKILL) and the end of everything under the root (after
  // kKill) are due at the latest.
  Deadline exit_by_ VQ_GUARDED_BY(mu_);
  Deadline done_by_ VQ_GUARDED_BY(mu_);
};

class ChildProcess : public Process {
 public:
  explicit ChildProcess(std::shared_ptr<JobRoot> root) : root_(std::move(root)) {}
  // SIGKILL if still running. What it left behind ends when the last holder of its
  // root (this, or the job it was assigned to) lets go.
  ~ChildProcess() override { root_->Terminate(); }

  int pid() const override { return root_->pid(); }
  int reportsFd() const { return root_->reportsFd(); }
  bool Wait(const Context& ctx, Deadline deadline) override { return root_->Wait(ctx, deadline); }
  std::optional<ExitState> exitState() override { return root_->exitState(); }
  void Terminate() override { root_->Terminate(); }
  bool WithRunning(const std::function<void(int)>& fn) override { return root_->WithRunning(fn); }
  Deadline answerDue() { return root_->answerDue(); }

 private:
  std::shared_ptr<JobRoot> root_;
};

// A descriptor made non-blocking, whose calls can be interrupted through an eventfd.
class FdStream : public Stream {
 public:
  // Takes ownership of fd. `eio_is_eof`: a pseudo terminal's master reports the end of
  // the slave side as EIO.
  FdStream(int fd, bool eio_is_eof);
  ~FdStream() override;
  Result<std::size_t> Read(char* buf, std::size_t len) override;
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteUntil(const Context& stop, std::string_view data) override;
  void Interrupt() override;
  void Close() override;
  int fd() const { return fd_; }

 private:
  // Waits until fd_ is ready for `events`, `stop_fd` (when >= 0) is readable, or the
  // stream is interrupted (false).
  bool waitReady(short events, int stop_fd = -1);
  Result<std::size_t> write(std::string_view data, const Context* stop);

  // The eventfd that wakes a waiter, made by the first wait: most streams never wait
  // (their owner polls the descriptor itself, or they are closed at once).
  int wakeFd();

  int fd_;
  std::atomic<int> wake_{-1};
  const bool eio_is_eof_;
  std::atomic<bool> interrupted_{false};
};

// errno as an Error: "what: strerror".
Error sysError(std::string_view what, int err);

}  // namespace vq::execpty::detail
