// The persistent terminal: one interactive shell in a pseudo console, shared by every
// shell channel of one consent.
//
// It starts with the first Attach and lives until Close. Its latest output (at most
// 1 MiB) is replayed to each new subscriber before the live output, so an operator who
// reconnects sees the recent screen. One subscriber at a time; a subscriber that falls
// 128 chunks behind is dropped (its queue closed) and the shell runs on.
//
// Threads: every method is safe from any thread. The shell outlives the channel thread
// that first attached it: its death signal is tied to its job root (POSIX), not to
// the thread that started it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/execpty/job.h"

namespace vq::execpty {

namespace detail {
class Console;
}

inline constexpr std::size_t kHistoryCap = 1048576;
inline constexpr std::size_t kSubscriberQueueChunks = 128;
inline constexpr std::size_t kConsoleReadSize = 8192;

// The live output of one subscription: chunks in order, then the end. The terminal
// offers chunks without ever waiting; when the queue is full it closes it instead.
class SubscriberQueue {
 public:
  explicit SubscriberQueue(std::size_t capacity) : capacity_(capacity) {}

  // The next chunk; ErrEOF once the queue is closed and every chunk before the close
  // has been taken; the context's error when it fires first.
  Result<std::string> Next(const Context& ctx);
  // The next chunk if one is waiting.
  std::optional<std::string> TryNext();

  bool Closed();
  std::size_t Pending();
  // True once the queue has been closed; false when `d` passed first.
  bool WaitClosed(std::chrono::steady_clock::duration d);

  // Non-blocking: false (and nothing queued) when the queue is full or closed.
  bool Offer(std::string chunk);
  void Close();

 private:
  const std::size_t capacity_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> chunks_ VQ_GUARDED_BY(mu_);
  bool closed_ VQ_GUARDED_BY(mu_) = false;
};

struct Attachment {
  std::string history;                     // the latest output, at most 1 MiB
  std::shared_ptr<SubscriberQueue> queue;  // the live output after it
};

struct TerminalTimings {
  // How long the reader waits for the shell to exit once the console output ended.
  std::chrono::milliseconds shell_exit_wait{500};
  // How long Close waits for the reader task.
  std::chrono::milliseconds reader_wait{1000};
};

struct TerminalOptions {
  // The shell's working directory: the user's home directory, resolved by the caller.
  // Empty: the host's current directory.
  std::string home;
  // The shell to run instead of the platform's own (tests only): on POSIX instead of
  // the user's login shell, on Windows a whole command line instead of
  // "powershell.exe -NoLogo -NoProfile" (an emulator without PowerShell runs cmd.exe).
  std::string shell;
  // The shell's environment, "NAME=value" each; unset: the host's environment.
  std::optional<std::vector<std::string>> env;
  TerminalTimings timings;
};

class Terminal {
 public:
  Terminal(std::unique_ptr<Job> job, TerminalOptions options);
  ~Terminal();  // Close(), then joins the reader task
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Starts the console if needed (size rows x cols; a running console keeps its size)
  // and makes the caller the only subscriber. Errors: "interactive_pty_busy",
  // "terminal ended", or the start's own error.
  Result<Attachment> Attach(std::uint16_t rows, std::uint16_t cols) VQ_EXCLUDES(mu_);
  // Ends the subscription that owns `queue`; a queue no longer current is ignored.
  void Detach(const std::shared_ptr<SubscriberQueue>& queue) VQ_EXCLUDES(mu_);
  // Keyboard input. "terminal not started" when there is no console. Writes are not
  // serialised with each other; a blocked write never stalls the output.
  Result<std::size_t> Write(std::string_view data) VQ_EXCLUDES(mu_);
  // Write that gives up with ctx's error once `ctx` fires, also while a shell that
  // reads no input holds it: its caller is never stuck behind the shell. What the
  // shell had taken stays written.
  Result<std::size_t> Write(const Context& ctx, std::string_view data) VQ_EXCLUDES(mu_);
  // Resizes a running console; otherwise does nothing.
  void Resize(std::uint16_t rows, std::uint16_t cols) VQ_EXCLUDES(mu_);
  // Ends the terminal for good: the job is closed, the shell's process tree killed,
  // the console closed; waits at most 1 s for the reader. Idempotent.
  void Close() VQ_EXCLUDES(mu_);

  // The shell's process id while it runs (0 before the start and after Close).
  int pid() VQ_EXCLUDES(mu_);

 private:
  Status startLocked(std::uint16_t rows, std::uint16_t cols) VQ_REQUIRES(mu_);
  void readerTask(std::shared_ptr<detail::Console> console) VQ_EXCLUDES(mu_);
  void appendLocked(std::string chunk) VQ_REQUIRES(mu_);
  void dropSubscriberLocked() VQ_REQUIRES(mu_);

  const TerminalOptions options_;
  Mutex mu_;
  std::shared_ptr<detail::Console> cpty_ VQ_GUARDED_BY(mu_);
  std::unique_ptr<Job> job_ VQ_GUARDED_BY(mu_);
  int pid_ VQ_GUARDED_BY(mu_) = 0;
  // Holds up to twice the cap and is trimmed to the cap when it grows past that, so
  // the output is not copied on every read; Attach hands out the last kHistoryCap bytes.
  std::string history_ VQ_GUARDED_BY(mu_);
  std::shared_ptr<SubscriberQueue> sub_ VQ_GUARDED_BY(mu_);
  bool closed_ VQ_GUARDED_BY(mu_) = false;
  bool done_ VQ_GUARDED_BY(mu_) = false;  // the reader task has ended
  CondVar done_cv_;
  TaskGroup tasks_;  // last: joined before the fields above go
};

// A terminal that runs its shell's process tree in `job` (which may be nullptr).
std::shared_ptr<Terminal> NewTerminal(std::unique_ptr<Job> job, TerminalOptions options = {});

}  // namespace vq::execpty
