// Job roots on POSIX, the host's side: the zygote that forks them, the pool of idle
// roots that take the next start, what killed roots leave behind, and the JobRoot
// that follows one root's process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/deadline.h"
#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/execpty/job_root_posix.h"
#include "internal/execpty/spawn_posix.h"

extern char** environ;

namespace vq::execpty::detail {

// The job root program, linked into the host (job_root_image_posix.cpp).
std::string_view jobRootProgram();

namespace {

// Sends `body` with `count` descriptors along (at most 4) on a stream socket, without
// SIGPIPE: sendmsg's result, a short count when the socket's buffer took only part.
ssize_t sendWithFds(int sock, std::string_view body, const int* fds, std::size_t count,
                    int flags = 0) {
  struct iovec iov = {const_cast<char*>(body.data()), body.size()};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
  std::memset(ctl, 0, sizeof ctl);
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Asks for an executable memory file, which kernels since 6.3 want said (older C
// headers lack the name).
constexpr unsigned kMfdExec = 0x0010U;

// The job root program in a sealed memory file, opened read-only (a file open for
// writing cannot be executed): the path to execute it by, or the error.
Result<std::string> jobRootPath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::string_view image = jobRootProgram();
    int fd = ::memfd_create("vq-job-root", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (fd < 0 && errno == EINVAL) {  // a kernel from before the flag
      fd = ::memfd_create("vq-job-root", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    if (fd < 0) return sysError("job root: memfd_create", errno);
    while (!image.empty()) {
      ssize_t n = ::write(fd, image.data(), image.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        return sysError("job root: write", e);
      }
      image.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // Above 3, so that the spawn's own descriptor moves onto 0..3 cannot replace it.
    int ro = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (ro < 0) return sysError("job root: reopen", e);
    if (ro < 4) {
      int high = ::fcntl(ro, F_DUPFD_CLOEXEC, 4);
      e = errno;
      ::close(ro);
      if (high < 0) return sysError("job root: dup", e);
      ro = high;
    }
    return "/proc/self/fd/" + std::to_string(ro);
  }();
  return path;
}

// Every live root, by the id of its process.
struct Roots {
  Mutex mu;
  std::map<pid_t, std::weak_ptr<JobRoot>> by_pid VQ_GUARDED_BY(mu);
};

Roots& roots() {
  static Roots* r = new Roots;  // never destroyed: roots may end after main
  return *r;
}

// ---- What killed roots leave behind ----
//
// The zygote is the subreaper of its roots and kills what a killed root leaves behind.
// A zygote that the processes under it have stopped or killed cannot: then the host,
// a subreaper too, gets those processes as its children. Nothing the host itself
// starts is in another session but through a zygote, and no process can join a
// session it did not make; so a child of the host in another session that is neither
// the zygote nor a root the host knows was left behind by a job, and is killed.

// The roots the host has heard of (kRoot) and not let go of.
struct KnownRoots {
  Mutex mu;
  std::set<pid_t> pids VQ_GUARDED_BY(mu);
};

KnownRoots& knownRoots() {
  static KnownRoots* k = new KnownRoots;  // never destroyed: roots may end after main
  return *k;
}

// The running zygote, until it has been reaped.
std::atomic<pid_t> g_zygote{-1};

// Requests handed to a zygote whose root the host has not heard of (kRoot) yet. When
// a zygote dies, its roots become the host's children, one of them perhaps with a
// request taken and its kRoot not read: a sweep waits for those first.
class PendingRoots {
 public:
  static PendingRoots& get() {
    static PendingRoots* p = new PendingRoots;  // never destroyed, like the roots
    return *p;
  }
  std::uint64_t begin() {
    MutexLock lk(mu_);
    std::uint64_t id = ++next_;
    ids_.insert(id);
    return id;
  }
  void end(std::uint64_t id) {
    MutexLock lk(mu_);
    if (ids_.erase(id) != 0) cv_.NotifyAll();
  }
  // Waits until every request pending now has been heard of or given up, or until
  // `deadline` (a stopped root takes the start's bound at most).
  void awaitThoseNow(std::chrono::steady_clock::time_point deadline) {
    MutexLock lk(mu_);
    std::set<std::uint64_t> now = ids_;
    cv_.WaitUntil(mu_, deadline, [&]() VQ_REQUIRES(mu_) {
      for (std::uint64_t id : now) {
        if (ids_.count(id) != 0) return false;
      }
      return true;
    });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::set<std::uint64_t> ids_ VQ_GUARDED_BY(mu_);
  std::uint64_t next_ VQ_GUARDED_BY(mu_) = 0;
};

// Waits until the process of `pidfd` has exited, or until `until`. A pidfd is readable
// only once its process's children have moved to their next subreaper.
void awaitExit(int pidfd, std::chrono::steady_clock::time_point until) {
  if (pidfd < 0) return;
  for (;;) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeoutMs(until));
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Kills the host's children that jobs left behind, with everything under them, and
// reaps them and the roots that have ended as the host's children.
void sweepOrphans() {
  PendingRoots::get().awaitThoseNow(std::chrono::steady_clock::now() + kStartBound);
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  const pid_t zygote = g_zygote.load();
  std::set<pid_t> known;
  {
    KnownRoots& k = knownRoots();
    MutexLock lk(k.mu);
    known = k.pids;
  }
  // A child that exits during a look (its parent killed it with a death signal, or a
  // kill did) hands its own children to the host, perhaps after the look passed their
  // ids: looked for again, after the ended are reaped, until a look finds neither an
  // orphan not killed already nor an ended child.
  std::set<pid_t> killed;
  for (int round = 0; round < 16; ++round) {
    std::vector<pid_t> orphans, ended;
    for (const ProcStat& info : scanProcs()) {
      if (info.ppid != self || info.pid == zygote || info.session == session) continue;
      if (info.state == 'Z') {
        ended.push_back(info.pid);
      } else if (known.count(info.pid) == 0 && killed.count(info.pid) == 0) {
        orphans.push_back(info.pid);
      }
    }
    if (!orphans.empty()) killTreesOf(orphans);
    // Killed, they end at once unless stuck in the kernel; those are reaped by a later
    // sweep.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (pid_t pid : orphans) {
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd >= 0) {
        awaitExit(pidfd, until);
        ::close(pidfd);
      }
      killed.insert(pid);
      ended.push_back(pid);
    }
    for (pid_t pid : ended) {
      siginfo_t info;
      (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
    if (orphans.empty() && ended.empty()) return;
  }
}

// Roots whose process has ended with nothing left under them (kDone): each takes the
// next start without a fork of its own, and the zygote's spare stays for starts at
// the same time. A few (kMaxIdleRoots), as each is a process; the rest are let go.
class IdleRoots {
 public:
  static IdleRoots& get() {
    static IdleRoots* r = new IdleRoots;  // never destroyed: roots may end after main
    return *r;
  }
  struct Idle {
    int control = -1;
    RootProcess root;
  };
  // Takes the control socket and the process of a root that has said kDone; false
  // when full.
  bool put(int control, const RootProcess& root) {
    MutexLock lk(mu_);
    if (idle_.size() >= kMaxIdleRoots) return false;
    idle_.push_back(Idle{control, root});
    return true;
  }
  // An idle root, or one whose control is -1.
  Idle take() {
    MutexLock lk(mu_);
    if (idle_.empty()) return Idle{};
    Idle r = idle_.back();
    idle_.pop_back();
    return r;
  }

 private:
  Mutex mu_;
  std::vector<Idle> idle_ VQ_GUARDED_BY(mu_);
};

// The zygote that forks the job roots: started at the first spawn, again when it has
// gone.
class Zygote {
 public:
  static Zygote& get() {
    static Zygote* z = new Zygote;  // never destroyed: the roots may end after main
    return *z;
  }

  struct Request {
    std::uint64_t generation;  // of the zygote that took it
    std::uint64_t pending;     // in PendingRoots until the root's kRoot is read
  };

  // Hands the four descriptors to the zygote for a new root, for forgetIfGone. Under
  // the lock, so that no other thread closes the socket (and another takes its
  // number) meanwhile.
  Result<Request> request(const int fds[4]) {
    MutexLock lk(mu_);
    for (int attempt = 0;; ++attempt) {
      VQ_TRY(start());
      const char byte = 'n';
      std::uint64_t pending = PendingRoots::get().begin();
      // Without waiting: a zygote that takes no requests (stopped) is replaced.
      ssize_t n = sendWithFds(sock_, std::string_view(&byte, 1), fds, 4, MSG_DONTWAIT);
      if (n == 1) return Request{generation_, pending};
      int err = errno;
      PendingRoots::get().end(pending);
      // The zygote has gone (killed by someone), or takes nothing: once more with a
      // new one.
      if (attempt > 0 || (err != EPIPE && err != ECONNRESET && err != EAGAIN)) {
        return sysError("job root: request", err);
      }
      forget();
    }
  }

  // Replaces the zygote of `generation`, which has not forked a root in time (it was
  // stopped, most likely by a process under one of its roots): the next request
  // starts a new one. Its roots live on and serve their jobs.
  void replace(std::uint64_t generation) {
    MutexLock lk(mu_);
    if (generation == generation_ && sock_ >= 0) forget();
  }

  // The generation of the running zygote (0 before the first).
  std::uint64_t generation() {
    MutexLock lk(mu_);
    return sock_ >= 0 ? generation_ : 0;
  }

  // Replaces the zygote when it is stopped (or traced), as it then keeps what killed
  // roots leave behind from the host.
  void replaceIfStopped() {
    MutexLock lk(mu_);
    if (sock_ < 0) return;
    auto info = readProcStat(pid_);
    if (info && (info->state == 'T' || info->state == 't')) forget();
  }

  // True when the zygote of `generation` has gone, with the requests still queued in
  // its socket: forgotten, if no other thread has done so, so that the next request
  // starts a new zygote.
  bool forgetIfGone(std::uint64_t generation) {
    MutexLock lk(mu_);
    // Forgotten already (and maybe replaced) by another thread.
    if (generation != generation_ || sock_ < 0) return true;
    struct pollfd p = {sock_, 0, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR)) == 0) return false;
    forget();
    return true;
  }

 private:
  Status start() VQ_REQUIRES(mu_) {
    if (sock_ >= 0) return Ok();
    // See sweepOrphans: what a stopped or killed zygote held comes to the host.
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    VQ_ASSIGN_OR_RETURN(std::string path, jobRootPath());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
      return sysError("socketpair", errno);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 3);  // sv[1] is above 2: 0..2 are open
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own session: signals for the host's terminal or group do not reach it.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    char name[] = "vq-job-root";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (err != 0) {
      ::close(sv[0]);
      return sysError("start the job root", err);
    }
    sock_ = sv[0];
    pid_ = pid;
    g_zygote.store(pid);
    ++generation_;
    return Ok();
  }

  void forget() VQ_REQUIRES(mu_) {
    ::close(sock_);
    sock_ = -1;
    // It is the host's child, so its id is its own until it is reaped; killed, as a
    // stopped zygote would not end with its socket.
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    g_zygote.store(-1);
    // Its roots, and what killed roots left with it, are the host's children now.
    sweepOrphans();
  }

  Mutex mu_;
  int sock_ VQ_GUARDED_BY(mu_) = -1;
  pid_t pid_ VQ_GUARDED_BY(mu_) = -1;
  std::uint64_t generation_ VQ_GUARDED_BY(mu_) = 0;  // counts the zygotes started
};

// Closes the descriptors it holds on the way out.
struct FdList {
  std::vector<int> fds;
  ~FdList() {
    for (int fd : fds) ::close(fd);
  }
};

// The spec a root reads from its control socket (job_root_posix.h).
std::string encodeSpec(const SpawnSpec& spec) {
  std::string body;
  auto add = [&](std::string_view v) {
    body.append(v);
    body.push_back('\0');
  };
  add(spec.controlling_tty ? "t" : "-");
  add(spec.dir);
  add(spec.path);
  add(std::to_string(spec.argv.size()));
  for (const auto& a : spec.argv) add(a);
  add(std::to_string(spec.env.size()));
  for (const auto& e : spec.env) add(e);
  auto len = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&len), sizeof len) + body;
}

// Everything, unless the root stops taking it before `deadline` (a stopped root).
Status writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      int r = ::poll(&p, 1, PollTimeoutMs(deadline));
      if (r == 0) return Error("job root: write: the root takes nothing");
      continue;
    }
    if (n < 0) return sysError("job root: write", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// One report from the root within `deadline`, with the pidfd that comes with kRoot
// into `fd`: 1 when read, 0 when the root has gone, -1 when the deadline passed.
int readReport(int control, jobroot::Report& r, int& fd,
               std::chrono::steady_clock::time_point deadline) {
  fd = -1;
  for (;;) {
    struct pollfd p = {control, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeoutMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    struct iovec iov = {&r, sizeof r};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t got;
    do {
      got = ::recvmsg(control, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int in;
        std::memcpy(&in, CMSG_DATA(c) + i * sizeof(int), sizeof in);
        if (fd < 0) {
          fd = in;
        } else {
          ::close(in);
        }
      }
    }
    if (got != static_cast<ssize_t>(sizeof r)) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return 0;
    }
    return 1;
  }
}

// How a start on a root went.
struct StartAnswer {
  // The root, or the start's error; nothing when the root ended without a word or did
  // not answer in time (`late`).
  std::optional<Result<std::shared_ptr<JobRoot>>> result;
  bool late = false;
};

// The root's answer to a start on `control`, within kStartBound. `root` is what is
// known of the root's process already (an idle root), or nothing (a new root says it
// first). `control` and `root` are the root's to keep, kept idle or closed; a root
// that does not answer in time is killed, with anything it started.
StartAnswer awaitStart(int control, RootProcess root, const SpawnSpec& spec,
                       std::chrono::steady_clock::time_point deadline, std::uint64_t pending = 0) {
  struct Heard {
    std::uint64_t id;
    ~Heard() { PendingRoots::get().end(id); }
  } heard{pending};
  StartAnswer answer;
  for (;;) {
    jobroot::Report r{};
    int fd = -1;
    int got = readReport(control, r, fd, deadline);
    if (got == 1 && r.kind == jobroot::Report::kRoot) {
      std::uint64_t zygote = root.zygote;
      root.release();
      root.zygote = zygote;
      root.pid = static_cast<pid_t>(r.value);
      root.pidfd = fd;
      {
        KnownRoots& k = knownRoots();
        MutexLock lk(k.mu);
        k.pids.insert(root.pid);
      }
      PendingRoots::get().end(pending);
      continue;
    }
    if (fd >= 0) ::close(fd);
    if (got == 1 && r.kind == jobroot::Report::kStarted) {
      answer.result = std::make_shared<JobRoot>(control, root, static_cast<pid_t>(r.value));
      return answer;
    }
    if (got == 1 && r.kind == jobroot::Report::kFailed) {
      // Nothing was started under the root: it waits for the next start.
      if (!IdleRoots::get().put(control, root)) {
        ::close(control);
        root.release();
      }
      answer.result = sysError("fork/exec " + spec.path, r.value);
      return answer;
    }
    answer.late = got < 0;
    // Closed first: a root that comes to the request only now finds no host and
    // starts nothing.
    ::close(control);
    if (answer.late) root.killTree();
    root.release();
    return answer;
  }
}

// Starts the process on an idle root: kStart with the streams and the spec in one
// message. Nothing when no idle root took it (it had ended meanwhile).
std::optional<Result<std::shared_ptr<JobRoot>>> startOnIdleRoot(const SpawnSpec& spec) {
  for (;;) {
    IdleRoots::Idle idle = IdleRoots::get().take();
    if (idle.control < 0) return std::nullopt;
    if (idle.root.zygote != Zygote::get().generation()) {
      // A root of a zygote that was replaced is the host's child now: let go, so that
      // every root's parent is the zygote that serves the starts.
      ::close(idle.control);
      idle.root.release();
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    std::string body = encodeSpec(spec);
    body.insert(body.begin(), jobroot::kStart);
    ssize_t n = sendWithFds(idle.control, body, spec.stdio, 3, MSG_DONTWAIT);
    // A spec larger than the socket's buffer goes on in plain writes; the streams went
    // with the first byte.
    if (n <= 0 || !writeAll(idle.control,
                            std::string_view(body).substr(static_cast<std::size_t>(n)), deadline)) {
      // That root has gone, or takes nothing (stopped): the next one, or a new one.
      ::close(idle.control);
      idle.root.killTree();
      idle.root.release();
      continue;
    }
    StartAnswer answer = awaitStart(idle.control, idle.root, spec, deadline);
    if (answer.result) return std::move(answer.result);
  }
}

Result<std::shared_ptr<JobRoot>> startRoot(const SpawnSpec& spec) {
  for (int fd : spec.stdio) {
    if (fd < 0) return Error("spawn: a standard stream is missing");
  }
  if (auto started = startOnIdleRoot(spec)) return std::move(*started);
  bool replaced = false;
  for (;;) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      return sysError("socketpair", errno);
    }
    FdList held;
    held.fds = {sv[0], sv[1]};
    const int fds[4] = {spec.stdio[0], spec.stdio[1], spec.stdio[2], sv[1]};
    VQ_ASSIGN_OR_RETURN(Zygote::Request request, Zygote::get().request(fds));
    const std::uint64_t zygote = request.generation;
    ::close(sv[1]);
    held.fds = {sv[0]};
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    Status wrote = writeAll(sv[0], encodeSpec(spec), deadline);
    bool late = !wrote;
    if (wrote) {
      held.fds.clear();
      RootProcess fresh;
      fresh.zygote = zygote;
      StartAnswer answer = awaitStart(sv[0], fresh, spec, deadline, request.pending);
      if (answer.result) return std::move(*answer.result);
      late = answer.late;
    } else {
      PendingRoots::get().end(request.pending);
    }
    // No root took the request in time: the zygote does not fork (stopped). Once more
    // on a new one; the request left in the old one's socket finds its control
    // socket closed and starts nothing.
    if (late && !replaced) {
      Zygote::get().replace(zygote);
      replaced = true;
      continue;
    }
    if (late) return Error("fork/exec " + spec.path + ": no job root answered");
    // A request that went into the socket of a zygote killed meanwhile is dropped with
    // it, unserved: once more, to a new zygote. Any other root that ended without a
    // word may have started the process, so it is not started twice.
    if (!Zygote::get().forgetIfGone(zygote)) {
      if (!wrote) return wrote.error();
      return Error("fork/exec " + spec.path + ": the job root ended before the start");
    }
  }
}

// After a root died (killed, most likely by a process under it): what was under it
// goes to the zygote, which kills it, unless the zygote was stopped or killed too;
// then the host does. The root's socket closes, and its answer bound may pass, before
// its children move on: the host looks once they have.
void cleanUpAfterDeadRoot(int root_pidfd) {
  awaitExit(root_pidfd, std::chrono::steady_clock::now() + kRootAnswerBound);
  Zygote::get().replaceIfStopped();
  sweepOrphans();
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& spec) {
  VQ_ASSIGN_OR_RETURN(std::shared_ptr<JobRoot> root, startRoot(spec));
  {
    Roots& all = roots();
    MutexLock lk(all.mu);
    all.by_pid[root->pid()] = root;
  }
  return std::make_unique<ChildProcess>(std::move(root));
}

std::vector<std::string> hostEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::shared_ptr<JobRoot> jobRootOf(pid_t pid) {
  Roots& all = roots();
  MutexLock lk(all.mu);
  auto it = all.by_pid.find(pid);
  return it == all.by_pid.end() ? nullptr : it->second.lock();
}

// ---- JobRoot ----

bool RootProcess::alive() const {
  if (pidfd < 0) return true;
  // A pidfd is readable once its process has exited.
  struct pollfd p = {pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void RootProcess::killTree() const {
  if (pid <= 0 || !alive()) return;
  // Through the ids found in /proc: the root is stopped or stuck, so neither it nor
  // anything under it can be reaped meanwhile, and the pidfd makes sure of the root.
  killTreeOf(pid);
  if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

void RootProcess::release() {
  if (pidfd >= 0) ::close(pidfd);
  pidfd = -1;
  if (pid > 0) {
    KnownRoots& k = knownRoots();
    MutexLock lk(k.mu);
    k.pids.erase(pid);
  }
  pid = -1;
}

JobRoot::JobRoot(int control, RootProcess root, pid_t child)
    : control_(control),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      root_(root),
      child_(child) {}

JobRoot::~JobRoot() {
  bool idle = false;
  {
    MutexLock lk(mu_);
    if (!root_gone_) {
      // Whatever is still under the root goes; the root then says kDone and can serve
      // the next start. A root that does not say it in time is killed with all of it.
      pump(Context(), std::chrono::steady_clock::now(), [&]() VQ_REQUIRES(mu_) { return done_; });
      if (!done_ && !root_gone_) {
        if (!kill_sent_) {
          kill_sent_ = true;
          (void)::send(control_, &jobroot::kKill, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          armAnswer(done_by_);
        }
        pump(Context(), std::nullopt, [&]() VQ_REQUIRES(mu_) { return done_; });
      }
      idle = done_ && !root_gone_;
    }
  }
  // A root let go sees the end of its socket and exits, with nothing under it.
  if (!idle || !IdleRoots::get().put(control_, root_)) {
    ::close(control_);
    root_.release();
  }
  if (wake_ >= 0) ::close(wake_);
  Roots& all = roots();
  MutexLock lk(all.mu);
  // A later process may have the id by now; its entry is not expired.
  auto it = all.by_pid.find(child_);
  if (it != all.by_pid.end() && it->second.expired()) all.by_pid.erase(it);
}

void JobRoot::armAnswer(Deadline& by) {
  if (!by) by = std::chrono::steady_clock::now() + kRootAnswerBound;
}

Deadline JobRoot::answerDue() {
  MutexLock lk(mu_);
  if (root_gone_) return std::nullopt;
  Deadline due;
  if (!exited_ && exit_by_) due = exit_by_;
  if (!done_ && done_by_ && (!due || *done_by_ < *due)) due = done_by_;
  return due;
}

bool JobRoot::enforceAnswer() {
  if (root_gone_) return false;
  auto now = std::chrono::steady_clock::now();
  bool overdue =
      (!exited_ && exit_by_ && now >= *exit_by_) || (!done_ && done_by_ && now >= *done_by_);
  if (!overdue) return false;
  // Stopped, traced or stuck: the root cannot be told any more, so the host ends the
  // job itself. How the process ended is not known.
  root_.killTree();
  root_gone_ = true;
  exited_ = true;
  cv_.NotifyAll();
  return true;
}

void JobRoot::pump(const Context& ctx, Deadline deadline, const std::function<bool()>& until) {
  for (;;) {
    if (until() || ctx.Done() || root_gone_) return;
    if (enforceAnswer()) {
      // The root may have died before it could answer. Its own pidfd, as the lock is
      // let go: the job's close may release the root meanwhile.
      const int root_pidfd = ::fcntl(root_.pidfd, F_DUPFD_CLOEXEC, 0);
      mu_.unlock();
      cleanUpAfterDeadRoot(root_pidfd);
      if (root_pidfd >= 0) ::close(root_pidfd);
      mu_.lock();
      return;
    }
    auto now = std::chrono::steady_clock::now();
    // Past the deadline, what the root has said already is still read, without waiting.
    bool passed = deadline && now >= *deadline;
    // The wait ends at the deadline or when an answer of the root is due.
    Deadline wake = deadline;
    for (const Deadline& by : {exit_by_, done_by_}) {
      if (by && (!wake || *by < *wake)) wake = by;
    }
    if (reading_) {
      if (passed) return;
      auto ready = [&]() VQ_REQUIRES(mu_) {
        return !reading_ || until() || ctx.Done() || root_gone_;
      };
      if (wake) {
        cv_.WaitUntil(mu_, *wake, ready);
      } else {
        cv_.Wait(mu_, ready);
      }
      continue;
    }
    reading_ = true;
    const int root_pidfd = root_.pidfd;
    int timeout = -1;
    if (passed) {
      timeout = 0;
    } else if (wake) {
      timeout = PollTimeoutMs(*wake, now);
    }
    mu_.unlock();
    struct pollfd p[2] = {{control_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, wake_ >= 0 ? 2 : 1, timeout);
    if (n > 0 && p[1].revents != 0) {
      std::uint64_t count;
      ssize_t ignored = ::read(wake_, &count, sizeof count);  // a context fired: look again
      (void)ignored;
    }
    bool readable = n > 0 && p[0].revents != 0;
    jobroot::Report r{};
    ssize_t got = 0;
    if (readable) {
      do {
        got = ::recv(control_, &r, sizeof r, MSG_WAITALL);
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof r)) cleanUpAfterDeadRoot(root_pidfd);
    }
    mu_.lock();
    reading_ = false;
    if (readable) {
      if (got != static_cast<ssize_t>(sizeof r)) {
        // The root has exited (the zygote reaps it); without a report, how the process
        // ended is not known.
        exited_ = true;
        root_gone_ = true;
      } else if (r.kind == jobroot::Report::kExited || r.kind == jobroot::Report::kExitedAlone) {
        exited_ = true;
        // Alone: nothing is under the root, and nothing can come under it.
        done_ = r.kind == jobroot::Report::kExitedAlone;
        state_ = r.value >= 0
                     ? ExitState{.has_code = true, .code = static_cast<std::uint32_t>(r.value)}
                     : ExitState{.has_code = false, .code = 0};
        // Recorded under mu_: from here on nothing signals the process by its id.
        (void)::send(control_, &jobroot::kRelease, 1, MSG_NOSIGNAL);
      } else if (r.kind == jobroot::Report::kDone) {
        // Said after the exit, when others were under the root: none is any more.
        exited_ = true;
        done_ = true;
      }
    }
    cv_.NotifyAll();
    if (passed && !readable) return;
  }
}

bool JobRoot::Wait(const Context& ctx, Deadline deadline) {
  Context::Registration reg = ctx.OnCancel([this] {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    MutexLock lk(mu_);
    cv_.NotifyAll();
  });
  MutexLock lk(mu_);
  pump(ctx, deadline, [&]() VQ_REQUIRES(mu_) { return exited_; });
  return exited_;
}

std::optional<ExitState> JobRoot::exitState() {
  MutexLock lk(mu_);
  return state_;
}

void JobRoot::Terminate() {
  MutexLock lk(mu_);
  if (!exited_) {
    ::kill(child_, SIGKILL);
    armAnswer(exit_by_);
  }
}

bool JobRoot::WithRunning(const std::function<void(int)>& fn) {
  MutexLock lk(mu_);
  if (exited_) return false;
  fn(child_);
  return true;
}

void JobRoot::RequestKillAll() {
  MutexLock lk(mu_);
  if (root_gone_ || done_ || kill_sent_) return;
  kill_sent_ = true;
  // One byte on a socket the root may not read (stopped): it never blocks.
  (void)::send(control_, &jobroot::kKill, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  armAnswer(done_by_);
}

}  // namespace vq::execpty::detail
