// Processes on POSIX: the spawner thread, child processes, pipes and temporary files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>

#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/execpty/spawn_posix.h"

extern char** environ;

namespace vq::execpty::detail {

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

namespace {

// Everything the child needs, prepared before fork: after it only async-signal-safe
// calls are allowed.
struct ExecPlan {
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir;
  int stdio[3];
  bool controlling_tty;
  pid_t parent;
  int max_fd;
};

[[noreturn]] void childFail(int err_fd) {
  int err = errno;
  ssize_t ignored = ::write(err_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void childExec(const ExecPlan& p, int err_fd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    ::sigaction(s, &dfl, nullptr);  // ignored dispositions survive exec
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) childFail(err_fd);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) childFail(err_fd);
  if (::getppid() != p.parent) ::_exit(127);  // the host died before the line above
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(p.stdio[i], F_DUPFD, 10);  // out of the way of 0..2
    if (moved[i] < 0) childFail(err_fd);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) childFail(err_fd);
  }
  if (p.controlling_tty && ::ioctl(0, TIOCSCTTY, 0) < 0) childFail(err_fd);
    // Nothing but 0..2 (and the error pipe, until exec) reaches the program.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    for (int fd = 3; fd < p.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (p.dir != nullptr && ::chdir(p.dir) < 0) {
    // Like a shell whose home has gone: start where the host is.
  }
  ::execve(p.path, p.argv.data(), p.envp.data());
  childFail(err_fd);
}

Result<pid_t> forkExec(const SpawnSpec& spec) {
  ExecPlan p;
  p.path = spec.path.c_str();
  for (const auto& a : spec.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : spec.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  p.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  for (int i = 0; i < 3; ++i) p.stdio[i] = spec.stdio[i];
  p.controlling_tty = spec.controlling_tty;
  p.parent = ::getpid();
  struct rlimit rl;
  p.max_fd = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                 ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 16))
                 : (1 << 16);

  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) < 0) return sysError("pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(errp[0]);
    ::close(errp[1]);
    return sysError("fork/exec " + spec.path, err);
  }
  if (pid == 0) {
    ::close(errp[0]);
    childExec(p, errp[1]);
  }
  ::close(errp[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(errp[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(errp[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return sysError("fork/exec " + spec.path, child_err);
  }
  return pid;
}

class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: the thread must outlive every child it started.
    static Spawner* s = new Spawner;
    return *s;
  }

  Result<pid_t> run(const SpawnSpec& spec) {
    Request r{&spec, std::nullopt};
    MutexLock lk(mu_);
    queue_.push_back(&r);
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) { return r.result.has_value(); });
    return *r.result;
  }

  void addOrphans(std::vector<pid_t> pids) {
    auto give_up = std::chrono::steady_clock::now() + kOrphanPatience;
    MutexLock lk(mu_);
    for (pid_t p : pids) {
      if (children_.count(p) == 0) orphans_.push_back(Orphan{p, give_up});
    }
    cv_.NotifyAll();
  }

  bool isChild(pid_t pid) {
    MutexLock lk(mu_);
    return children_.count(pid) != 0;
  }

  void forget(pid_t pid) {
    MutexLock lk(mu_);
    children_.erase(pid);
  }

 private:
  struct Request {
    const SpawnSpec* spec;
    std::optional<Result<pid_t>> result;
  };
  // A killed process that is, or is about to become, a child of the host.
  struct Orphan {
    pid_t pid;
    std::chrono::steady_clock::time_point give_up;
  };
  // A killed process whose parent was killed with it becomes the host's child only
  // once that parent has died; a process whose parent lives on is that parent's to
  // reap. Either way it is settled within moments; the bound only keeps a process
  // that some other parent never reaps from being polled for ever.
  static constexpr std::chrono::seconds kOrphanPatience{10};

  Spawner() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    for (;;) {
      Request* r = nullptr;
      std::vector<Orphan> orphans;
      {
        MutexLock lk(mu_);
        auto ready = [&]() VQ_REQUIRES(mu_) { return !queue_.empty(); };
        if (orphans_.empty()) {
          // Woken by a request, or by killed orphans to reap.
          cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) { return ready() || !orphans_.empty(); });
        } else {
          // Killed orphans die within moments; look again shortly.
          cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                        ready);
        }
        if (!queue_.empty()) {
          r = queue_.front();
          queue_.pop_front();
        }
        // An id that names a child started since belongs to that child's waiter.
        std::erase_if(orphans_, [&](const Orphan& o)
                                    VQ_REQUIRES(mu_) { return children_.count(o.pid) != 0; });
        orphans = orphans_;
      }
      if (r != nullptr) {
        Result<pid_t> res = forkExec(*r->spec);
        if (res) {
          std::erase_if(orphans, [&](const Orphan& o) { return o.pid == *res; });
        }
        MutexLock lk(mu_);
        if (res) children_.insert(*res);
        r->result = std::move(res);
        cv_.NotifyAll();
      }
      std::vector<pid_t> settled;
      auto now = std::chrono::steady_clock::now();
      for (const Orphan& o : orphans) {
        int st;
        pid_t got = ::waitpid(o.pid, &st, WNOHANG);
        int err = got < 0 ? errno : 0;
        // Not (yet) ours: settled once it has gone, reaped by its own parent; while it
        // still exists its parent may die and hand it to the host as a zombie.
        bool not_ours = err == ECHILD;
        bool gone = not_ours && ::access(("/proc/" + std::to_string(o.pid)).c_str(), F_OK) != 0;
        if (got == o.pid || gone || (got < 0 && !not_ours) || now >= o.give_up) {
          settled.push_back(o.pid);
        }
      }
      if (!settled.empty()) {
        MutexLock lk(mu_);
        std::erase_if(orphans_, [&](const Orphan& o) {
          return std::find(settled.begin(), settled.end(), o.pid) != settled.end();
        });
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<Request*> queue_ VQ_GUARDED_BY(mu_);
  std::vector<Orphan> orphans_ VQ_GUARDED_BY(mu_);
  std::set<pid_t> children_ VQ_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& spec) {
  VQ_ASSIGN_OR_RETURN(pid_t pid, Spawner::get().run(spec));
  return std::make_unique<ChildProcess>(pid);
}

std::vector<std::string> hostEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool isSpawnedChild(pid_t pid) { return Spawner::get().isChild(pid); }

void reapOrphans(std::vector<pid_t> pids) {
  if (!pids.empty()) Spawner::get().addOrphans(std::move(pids));
}

bool hostHasNoChildren() {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // Children of every thread, whatever their exit signal; nothing is reaped.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) < 0 && errno == ECHILD;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
  waiter_ = std::thread([this] { waiter(); });
}

ChildProcess::~ChildProcess() {
  Terminate();
  waiter_.join();
}

void ChildProcess::waiter() {
  // Wait without reaping, then reap under mu_: while mu_ is held and reaped_ is
  // false, kill(pid_) cannot reach a process that reused the id.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    MutexLock lk(mu_);
    int st = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &st, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      if (WIFEXITED(st)) {
        state_ = ExitState{.has_code = true, .code = static_cast<std::uint32_t>(WEXITSTATUS(st))};
      } else {
        state_ = ExitState{.has_code = false, .code = 0};
      }
    }
    reaped_ = true;
  }
  Spawner::get().forget(pid_);
  cv_.NotifyAll();
}

bool ChildProcess::Wait(const Context& ctx, Deadline deadline) {
  Context::Registration reg = ctx.OnCancel([this] {
    MutexLock lk(mu_);
    cv_.NotifyAll();
  });
  MutexLock lk(mu_);
  auto done = [&]() VQ_REQUIRES(mu_) { return reaped_ || ctx.Done(); };
  if (deadline) {
    cv_.WaitUntil(mu_, *deadline, done);
  } else {
    cv_.Wait(mu_, done);
  }
  return reaped_;
}

std::optional<ExitState> ChildProcess::exitState() {
  MutexLock lk(mu_);
  return state_;
}

void ChildProcess::Terminate() {
  MutexLock lk(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool ChildProcess::WithRunning(const std::function<void(int)>& fn) {
  MutexLock lk(mu_);
  if (reaped_) return false;
  fn(pid_);
  return true;
}

// ---- FdStream ----

FdStream::FdStream(int fd, bool eio_is_eof)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), eio_is_eof_(eio_is_eof) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool FdStream::waitReady(short events, int stop_fd) {
  for (;;) {
    if (interrupted_.load()) return false;
    // poll() skips the entries whose descriptor is negative.
    struct pollfd p[3] = {{fd_, events, 0}, {wake_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (interrupted_.load()) return false;
    // Readiness, hang-up, error or the stop: the next call tells which.
    return true;
  }
}

Result<std::size_t> FdStream::Read(char* buf, std::size_t len) {
  for (;;) {
    if (interrupted_.load() || fd_ < 0) return ErrClosed;
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EIO && eio_is_eof_) return ErrEOF;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
    if (!waitReady(POLLIN)) return ErrClosed;
  }
}

Result<std::size_t> FdStream::Write(std::string_view data) { return write(data, nullptr); }

Result<std::size_t> FdStream::WriteUntil(const Context& stop, std::string_view data) {
  return write(data, &stop);
}

Result<std::size_t> FdStream::write(std::string_view data, const Context* stop) {
  // Made at the first wait: a write the peer takes at once costs nothing more.
  struct StopSignal {
    int fd = -1;
    Context::Registration reg;  // dropped before the descriptor closes
    ~StopSignal() {
      reg.Reset();
      if (fd >= 0) ::close(fd);
    }
  } signal;
  std::size_t total = data.size();
  while (!data.empty()) {
    if (interrupted_.load() || fd_ < 0) return ErrClosed;
    if (stop != nullptr && stop->Done()) return *stop->Err();
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
    if (stop != nullptr && signal.fd < 0) {
      signal.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (signal.fd < 0) return sysError("eventfd", errno);
      signal.reg = stop->OnCancel([fd = signal.fd] {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
      });
    }
    if (!waitReady(POLLOUT, signal.fd)) return ErrClosed;
  }
  return total;
}

void FdStream::Interrupt() {
  interrupted_.store(true);
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
}

void FdStream::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- Commands ----

namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return sysError("pipe", errno);
    r = fds[0];
    w = fds[1];
    return Ok();
  }
  int takeR() { return std::exchange(r, -1); }
  int takeW() { return std::exchange(w, -1); }
};

}  // namespace

Result<StartedProcess> startProcess(const ProcessSpec& spec) {
  Pipe in, out, err;
  VQ_TRY(in.open());
  VQ_TRY(out.open());
  VQ_TRY(err.open());
  SpawnSpec s;
  s.path = spec.program;
  s.argv.push_back(spec.program);
  s.argv.insert(s.argv.end(), spec.args.begin(), spec.args.end());
  s.env = hostEnvironment();
  s.dir = spec.dir;
  s.stdio[0] = in.r;
  s.stdio[1] = out.w;
  s.stdio[2] = err.w;
  VQ_ASSIGN_OR_RETURN(auto child, spawn(s));
  StartedProcess p;
  p.process = std::move(child);
  p.stdin_w = std::make_unique<FdStream>(in.takeW(), false);
  p.stdout_r = std::make_unique<FdStream>(out.takeR(), false);
  p.stderr_r = std::make_unique<FdStream>(err.takeR(), false);
  return p;  // the child's ends close with the Pipes
}

// ---- Temporary files ----

Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix,
                                   std::string_view content) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("temporary directory: " + ec.message());
  for (int attempt = 0;; ++attempt) {
    VQ_ASSIGN_OR_RETURN(std::string rnd, SecureRandomBytes(8));
    std::string path =
        (dir / (std::string(prefix) + hex::Encode(rnd) + std::string(suffix))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return sysError("open " + path, errno);
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return sysError("write " + path, e);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) < 0) {
      int e = errno;
      ::unlink(path.c_str());
      return sysError("close " + path, e);
    }
    return path;
  }
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace vq::execpty::detail
