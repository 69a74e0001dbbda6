// The command runner: one script, one process, its own job, pipes copied beside it.
#include "internal/execpty/command.h"

#include <atomic>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/execpty/job.h"
#include "internal/execpty/platform.h"
#include "internal/execpty/workers.h"

namespace vq::execpty {
namespace {

template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

constexpr std::size_t kCopyBuffer = 32768;

// Counts the output copiers still running and the first failure of a writer or read.
class CopyState {
 public:
  explicit CopyState(int copiers) : running_(copiers) {}
  void finished(std::optional<Error> err) {
    MutexLock lk(mu_);
    if (err && !err_) err_ = std::move(err);
    --running_;
    cv_.NotifyAll();
  }
  // True when every copier finished before `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock lk(mu_);
    return cv_.WaitUntil(mu_, deadline, [&]() VQ_REQUIRES(mu_) { return running_ == 0; });
  }
  bool failed() {
    MutexLock lk(mu_);
    return err_.has_value();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int running_ VQ_GUARDED_BY(mu_);
  std::optional<Error> err_ VQ_GUARDED_BY(mu_);
};

void copyOutput(detail::Stream& from, const Writer& to, CopyState& state) {
  std::string buf(kCopyBuffer, '\0');
  std::optional<Error> err;
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) {
      // The end, or the pipes closed after the grace (which the caller accounts for).
      if (!errors::Is(n.error(), ErrEOF) && !errors::Is(n.error(), ErrClosed) && !err) {
        err = n.error();
      }
      break;
    }
    if (to && !err) {
      // After a failed write the output is still drained, so the command is not
      // blocked on a full pipe; it just goes nowhere.
      if (Status st = to(std::string_view(buf.data(), *n)); !st) err = st.error();
    }
  }
  state.finished(std::move(err));
}

void copyInput(const Reader& from, detail::Stream& to, const Context& stop) {
  if (from) {
    std::string buf(kCopyBuffer, '\0');
    while (!stop.Done()) {
      auto n = from(stop, buf.data(), buf.size());
      // End of input, a failed read, or a process that stopped reading: either way
      // the command gets the end of its input. None of it is a failure of the command.
      if (!n) break;
      if (*n == 0) continue;
      if (!to.Write(std::string_view(buf.data(), *n))) break;
    }
  }
  to.Close();
}

}  // namespace

std::int64_t RunCommand(const Context& ctx, std::string_view script, const Reader& input,
                        const Writer& output, const Writer& error_output,
                        const CommandOptions& options) {
  auto fail = [&](const Error& e) {
    if (error_output) (void)error_output(e.message() + "\n");
    return kStatusCannotStart;
  };

  auto prepared = detail::buildPlatformCommand(script, options);
  if (!prepared) return fail(prepared.error());
  // Declared first, so it runs last: the script file goes after the job is closed.
  OnExit cleanup([&] {
    if (prepared->cleanup) prepared->cleanup();
  });

  std::unique_ptr<Job> job = newKillOnCloseJob();
  OnExit close_job([&] {
    if (job) job->close();
  });

  if (auto err = ctx.Err()) return fail(*err);
  auto started =
      detail::startProcess(detail::ProcessSpec{prepared->program, prepared->args, options.home});
  if (!started) return fail(started.error());
  detail::Process& proc = *started->process;
  if (job) job->assignPID(proc.pid());

  // Whether the cancellation hook cut a running process short.
  std::atomic<bool> cancel_acted{false};
  Context::Registration hook = ctx.OnCancel([&] {
    // Running when the token fired: the run was cut short, whether the job's close or
    // the tree kill ends it. A process the job's close terminates may end with code 0
    // (Windows) and be gone before the tree kill looks; it has not succeeded.
    bool running = proc.WithRunning([](int) {});
    if (job) job->close();
    // Without a running process there is nothing to interrupt: it finished already.
    bool killed = proc.WithRunning([&](int pid) { (void)killProcessTree(pid); });
    if (running || killed) cancel_acted.store(true);
  });

  auto [stop_ctx, stop_input] = WithCancel(Context());
  // Waited for before the streams and the process go.
  WaitGroup copiers;
  Workers& workers = Workers::Shared();
  if (input) {
    copiers.Add(1);
    workers.Go([&, stop = stop_ctx] {
      copyInput(input, *started->stdin_w, stop);
      copiers.Done();
    });
  } else {
    started->stdin_w->Close();  // no input: the command sees its end at once
  }

  // The grace starts when the process has exited or the token fired.
  std::optional<detail::OutputCopy> outcome =
      detail::copyOutputsHere(ctx, *started, output, error_output, options.timings.grace);
  CopyState copies(2);
  if (!outcome) {
    copiers.Add(2);
    workers.Go([&] {
      copyOutput(*started->stdout_r, output, copies);
      copiers.Done();
    });
    workers.Go([&] {
      copyOutput(*started->stderr_r, error_output, copies);
      copiers.Done();
    });
    proc.Wait(ctx, std::nullopt);
    auto grace_end = std::chrono::steady_clock::now() + options.timings.grace;
    outcome.emplace();
    outcome->exited = proc.Wait(Context(), grace_end);
    outcome->copied = copies.waitUntil(grace_end);
  }
  if (!outcome->exited) {
    proc.Terminate();
    proc.Wait(Context(), std::nullopt);
  }
  if (!outcome->copied) {
    started->stdout_r->Interrupt();
    started->stderr_r->Interrupt();
  }
  // Input still being read is not waited for: the command is done with it.
  stop_input();
  started->stdin_w->Interrupt();
  copiers.Wait();
  hook.Reset();
  bool failed = outcome->failed || copies.failed();

  std::optional<detail::ExitState> st = proc.exitState();
  if (!st) return kStatusWaitFailed;
  if (!st->has_code) return kStatusNoExitCode;
  if (st->code != 0) return static_cast<std::int64_t>(st->code);
  // Exit code 0, yet the run was cut short or its output did not all arrive.
  if (cancel_acted.load() || !outcome->copied || failed) return kStatusWaitFailed;
  return 0;
}

}  // namespace vq::execpty
