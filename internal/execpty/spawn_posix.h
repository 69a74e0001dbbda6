// POSIX process plumbing shared by the terminal, the command runner and the job.
#pragma once

#include <sys/types.h>

#include <atomic>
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

// Starts a process from the spawner thread: one long-lived thread, because the
// child's parent-death signal follows the thread that forked it (a child started from
// a channel's thread would die with that thread). The child leads a new session and
// process group, gets SIGKILL when the host dies, starts with default signal handling
// and sees only its three standard descriptors. The first call also makes the host a
// child subreaper, so the orphans of its jobs stay its own.
Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& spec);

// The host's environment, "NAME=value" each.
std::vector<std::string> hostEnvironment();

// True while `pid` is a child started by spawn() and not yet reaped.
bool isSpawnedChild(pid_t pid);
// Hands killed orphans (now children of the host) to the spawner thread to be reaped
// once they have died.
void reapOrphans(std::vector<pid_t> pids);

// True when the host adopts orphans and has no child process at all, alive or not
// yet reaped. Whatever a reaped process left running is then gone: its descendants
// can only have been handed to the host.
bool hostHasNoChildren();

class ChildProcess : public Process {
 public:
  explicit ChildProcess(pid_t pid);
  ~ChildProcess() override;  // SIGKILL if still running, then reaps it

  int pid() const override { return pid_; }
  bool Wait(const Context& ctx, Deadline deadline) override;
  std::optional<ExitState> exitState() override;
  void Terminate() override;
  bool WithRunning(const std::function<void(int)>& fn) override;

 private:
  void waiter();

  const pid_t pid_;
  Mutex mu_;
  CondVar cv_;
  // The process is a zombie at worst until reaped_ is set under mu_: its id names it.
  bool reaped_ VQ_GUARDED_BY(mu_) = false;
  std::optional<ExitState> state_ VQ_GUARDED_BY(mu_);
  std::thread waiter_;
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

  int fd_;
  int wake_;
  const bool eio_is_eof_;
  std::atomic<bool> interrupted_{false};
};

// errno as an Error: "what: strerror".
Error sysError(std::string_view what, int err);

}  // namespace vq::execpty::detail
