// POSIX process plumbing shared by the terminal, the command runner and the job.
#pragma once

#include <sys/types.h>

#include <atomic>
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

// The host's side of one job root and its process.
class JobRoot {
 public:
  // Takes ownership of `control`, the host's end of the root's control socket.
  JobRoot(int control, pid_t child);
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
  // Kills every process under the root and waits until they are gone (or the root
  // has exited).
  void KillAll();

 private:
  // Reads the root's reports until `until` holds, `ctx` fires, `deadline` passes or
  // the root has gone. The threads that wait take turns: one reads, without mu_, the
  // others wait for it.
  void pump(const Context& ctx, Deadline deadline, const std::function<bool()>& until)
      VQ_REQUIRES(mu_);

  const int control_;
  const int wake_;  // eventfd: a waiter's context fired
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
