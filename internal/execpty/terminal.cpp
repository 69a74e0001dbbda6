#include "internal/execpty/terminal.h"

#include "internal/execpty/platform.h"

namespace vq::execpty {

// ---- SubscriberQueue ----

Result<std::string> SubscriberQueue::Next(const Context& ctx) {
  // Registered before the lock is taken and dropped after it is released: the
  // callback takes mu_, and dropping a registration waits for a running callback.
  Context::Registration reg = ctx.OnCancel([this] {
    MutexLock lk(mu_);
    cv_.NotifyAll();
  });
  MutexLock lk(mu_);
  cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) { return !chunks_.empty() || closed_ || ctx.Done(); });
  if (!chunks_.empty()) {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  if (closed_) return ErrEOF;
  return *ctx.Err();
}

std::optional<std::string> SubscriberQueue::TryNext() {
  MutexLock lk(mu_);
  if (chunks_.empty()) return std::nullopt;
  std::string c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

bool SubscriberQueue::Closed() {
  MutexLock lk(mu_);
  return closed_;
}

std::size_t SubscriberQueue::Pending() {
  MutexLock lk(mu_);
  return chunks_.size();
}

bool SubscriberQueue::WaitClosed(std::chrono::steady_clock::duration d) {
  MutexLock lk(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + d,
                       [&]() VQ_REQUIRES(mu_) { return closed_; });
}

bool SubscriberQueue::Offer(std::string chunk) {
  MutexLock lk(mu_);
  if (closed_ || chunks_.size() >= capacity_) return false;
  chunks_.push_back(std::move(chunk));
  cv_.NotifyAll();
  return true;
}

void SubscriberQueue::Close() {
  MutexLock lk(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

// ---- Terminal ----

Terminal::Terminal(std::unique_ptr<Job> job, TerminalOptions options)
    : options_(std::move(options)), job_(std::move(job)) {}

Terminal::~Terminal() {
  Close();
  tasks_.Wait();
}

std::shared_ptr<Terminal> NewTerminal(std::unique_ptr<Job> job, TerminalOptions options) {
  return std::make_shared<Terminal>(std::move(job), std::move(options));
}

Status Terminal::startLocked(std::uint16_t rows, std::uint16_t cols) {
  if (closed_) return Error("terminal ended");
  if (cpty_) return Ok();
  VQ_ASSIGN_OR_RETURN(std::shared_ptr<detail::Console> console,
                      detail::startConsole(rows, cols, options_));
  cpty_ = console;
  pid_ = console->shell().pid();
  if (job_) job_->assignPID(pid_);
  tasks_.Go([this, console] { readerTask(console); });
  return Ok();
}

void Terminal::dropSubscriberLocked() {
  if (sub_) {
    sub_->Close();
    sub_.reset();
  }
}

void Terminal::appendLocked(std::string chunk) {
  history_.append(chunk);
  if (history_.size() > 2 * kHistoryCap) history_.erase(0, history_.size() - kHistoryCap);
  if (sub_ && !sub_->Offer(std::move(chunk))) dropSubscriberLocked();
}

void Terminal::readerTask(std::shared_ptr<detail::Console> console) {
  std::string buf(kConsoleReadSize, '\0');
  for (;;) {
    auto n = console->Read(buf.data(), buf.size());
    if (!n) break;
    MutexLock lk(mu_);
    appendLocked(buf.substr(0, *n));
  }
  bool closed;
  {
    MutexLock lk(mu_);
    closed = closed_;
  }
  if (!closed) {
    console->shell().Wait(Context(),
                          std::chrono::steady_clock::now() + options_.timings.shell_exit_wait);
  }
  MutexLock lk(mu_);
  closed_ = true;
  dropSubscriberLocked();
  done_ = true;
  done_cv_.NotifyAll();
}

Result<Attachment> Terminal::Attach(std::uint16_t rows, std::uint16_t cols) {
  MutexLock lk(mu_);
  if (sub_) return Error("interactive_pty_busy");
  VQ_TRY(startLocked(rows, cols));
  sub_ = std::make_shared<SubscriberQueue>(kSubscriberQueueChunks);
  Attachment a;
  std::size_t keep = std::min(history_.size(), kHistoryCap);
  a.history = history_.substr(history_.size() - keep);
  a.queue = sub_;
  return a;
}

void Terminal::Detach(const std::shared_ptr<SubscriberQueue>& queue) {
  MutexLock lk(mu_);
  if (queue && queue == sub_) dropSubscriberLocked();
}

Result<std::size_t> Terminal::Write(std::string_view data) {
  std::shared_ptr<detail::Console> console;
  {
    MutexLock lk(mu_);
    console = cpty_;
  }
  if (!console) return Error("terminal not started");
  return console->Write(data);
}

Result<std::size_t> Terminal::Write(const Context& ctx, std::string_view data) {
  std::shared_ptr<detail::Console> console;
  {
    MutexLock lk(mu_);
    console = cpty_;
  }
  if (!console) return Error("terminal not started");
  return console->WriteUntil(ctx, data);
}

void Terminal::Resize(std::uint16_t rows, std::uint16_t cols) {
  MutexLock lk(mu_);
  if (cpty_ && !closed_) cpty_->Resize(rows, cols);
}

int Terminal::pid() {
  MutexLock lk(mu_);
  return pid_;
}

void Terminal::Close() {
  std::shared_ptr<detail::Console> console;
  std::unique_ptr<Job> job;
  int pid;
  {
    MutexLock lk(mu_);
    closed_ = true;
    console = std::move(cpty_);
    cpty_.reset();
    job = std::move(job_);
    pid = std::exchange(pid_, 0);
    dropSubscriberLocked();
  }
  if (job) job->close();
  // Through the process object, which keeps the id from naming another process.
  if (console && pid > 0) {
    console->shell().WithRunning([](int p) { (void)killProcessTree(p); });
  }
  if (console) {
    console->Close();
    MutexLock lk(mu_);
    done_cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + options_.timings.reader_wait,
                       [&]() VQ_REQUIRES(mu_) { return done_; });
  }
}

}  // namespace vq::execpty
