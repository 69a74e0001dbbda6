// The job root program (see job_root_posix.h): one per spawned process. Linked
// statically and free of the C++ runtime, so that starting it costs little more than
// the exec itself, and so small that forking the real process from it is cheap
// whatever the size of the host.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "internal/execpty/job_root_posix.h"

namespace {

using namespace vq::execpty::detail::jobroot;

constexpr int kControl = 3;
// Enough for every process a machine runs; a scan past it sees the rest next time.
constexpr int kMaxProcs = 1 << 16;
// How long the root keeps killing and reaping before it gives up on processes that do
// not die (stuck in the kernel): it exits then, and they go to the next reaper.
constexpr int kKillPatienceMs = 10000;
// The most a start request may hold: a command line and environment, which exec
// bounds far below this.
constexpr unsigned long kMaxSpecBytes = 16UL << 20;

pid_t g_self;
pid_t g_child = -1;
bool g_reported = false;  // the host has been told how the child ended
bool g_released = false;  // the child has been reaped
int g_signals = -1;       // signalfd: SIGCHLD, and the signals that end the root

void report(Report::Kind kind, std::int32_t value) {
  Report r{kind, value};
  // The host may be gone: no SIGPIPE, and nothing to do about a failure.
  (void)::send(kControl, &r, sizeof r, MSG_NOSIGNAL);
}

bool g_alone = false;  // kExitedAlone was said: kDone is not

// kRoot, with a descriptor of the root's own process along when the kernel has them:
// the host can then kill the root itself, and tell when it has gone, without an id
// that may name another process by then.
void reportRoot() {
  Report r{Report::kRoot, static_cast<std::int32_t>(g_self)};
  struct iovec iov = {&r, sizeof r};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  ::memset(ctl, 0, sizeof ctl);
  struct msghdr msg;
  ::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, g_self, 0));
  if (pidfd >= 0) {
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    ::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  (void)::sendmsg(kControl, &msg, MSG_NOSIGNAL);
  if (pidfd >= 0) ::close(pidfd);
}

// True when `pid` is the root's one child (from the kernel's list of its children).
// Other processes under the root, if any, are its children too: those whose parent
// died were handed to it, and the rest descend from them or from `pid`.
bool onlyChild(pid_t pid) {
  char path[64] = "/proc/self/task/";
  char num[16];
  int len = 0;
  for (long v = g_self; v > 0; v /= 10) num[len++] = static_cast<char>('0' + v % 10);
  char* p = path + ::strlen(path);
  while (len > 0) *p++ = num[--len];
  ::strcpy(p, "/children");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // a kernel without the list: kDone will tell
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* end = nullptr;
  long first = ::strtol(buf, &end, 10);
  return first == pid && end != buf && *end == ' ' && end[1] == '\0';
}

// `alone`: nothing but the ended process is under the root, and nothing can come
// under it any more, so it needs no kDone.
void reportExit(const siginfo_t& info, bool alone) {
  std::int32_t v = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  report(alone ? Report::kExitedAlone : Report::kExited, v);
  g_reported = true;
  g_alone = alone;
}

long nowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Reaps every child that has ended. The host's process is held as a zombie until
// the host has released it (or `all`), so that its id keeps naming it for the host;
// while it is held, the others wait with it. False once no child is left at all.
bool reap(bool all) {
  for (;;) {
    siginfo_t info;
    ::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return errno != ECHILD;
    }
    pid_t pid = info.si_pid;
    if (pid == 0) return true;  // children, none ended
    if (pid == g_child && !g_released) {
      if (!g_reported) reportExit(info, !all && onlyChild(pid));
      if (!all) return true;
      g_released = true;
    }
    ::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }
}

// ---- The processes under the root, found through /proc ----

pid_t g_pids[kMaxProcs], g_ppids[kMaxProcs];
bool g_mine[kMaxProcs];
pid_t g_caught[kMaxProcs];
int g_ncaught;

pid_t parentOf(const char* name) {
  char path[64] = "/proc/";
  ::strncat(path, name, 32);
  ::strcat(path, "/stat");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  char* p = ::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return -1;
  return static_cast<pid_t>(::strtol(p + 4, nullptr, 10));
}

// Picks the processes whose trees a kill starts from: by default the children of
// this process (so all its descendants).
bool (*g_seed)(pid_t pid, pid_t ppid) = nullptr;

// Every living descendant of the root, into g_pids[i] with g_mine[i] set.
int scanDescendants() {
  int n = 0;
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      struct Entry {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* e = reinterpret_cast<Entry*>(buf + off);
      off += e->reclen;
      if (e->name[0] < '1' || e->name[0] > '9' || n == kMaxProcs) continue;
      pid_t ppid = parentOf(e->name);
      if (ppid < 0) continue;
      g_pids[n] = static_cast<pid_t>(::strtol(e->name, nullptr, 10));
      g_ppids[n] = ppid;
      g_mine[n] = g_seed != nullptr ? g_seed(g_pids[n], ppid) : ppid == g_self;
      ++n;
    }
  }
  ::close(dir);
  // Parent links, followed one level per pass; the descendants are few, so each
  // look-up goes through them only.
  static pid_t found[kMaxProcs];
  int nfound = 0;
  for (int i = 0; i < n; ++i) {
    if (g_mine[i]) found[nfound++] = g_pids[i];
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (int i = 0; i < n; ++i) {
      if (g_mine[i]) continue;
      for (int j = 0; j < nfound; ++j) {
        if (found[j] == g_ppids[i]) {
          g_mine[i] = grew = true;
          found[nfound++] = g_pids[i];
          break;
        }
      }
    }
  }
  return n;
}

bool caught(pid_t pid) {
  for (int i = 0; i < g_ncaught; ++i) {
    if (g_caught[i] == pid) return true;
  }
  return false;
}

// Stops every descendant, looking again until no new one appears, so that none can
// fork a child past the scan; then kills them all.
void stopAndKill() {
  g_ncaught = 0;
  for (int round = 0; round < 64; ++round) {
    int n = scanDescendants();
    bool grew = false;
    for (int i = 0; i < n; ++i) {
      if (!g_mine[i] || caught(g_pids[i]) || g_ncaught == kMaxProcs) continue;
      ::kill(g_pids[i], SIGSTOP);
      g_caught[g_ncaught++] = g_pids[i];
      grew = true;
    }
    if (!grew) break;
  }
  for (int i = 0; i < g_ncaught; ++i) ::kill(g_caught[i], SIGKILL);
}

// Kills and reaps everything under the root: false when some process would not die
// within the patience (stuck in the kernel), which is then left to the next reaper.
bool killAll() {
  long give_up = nowMs() + kKillPatienceMs;
  // Most commands leave nothing behind: no walk through /proc then.
  bool left = reap(true);
  long next_scan = 0;
  while (left) {
    long now = nowMs();
    if (now >= give_up) return false;
    if (now >= next_scan) {
      // Killed parents hand their children to the root: those that were missed, or
      // started after the last look, are found by the next.
      stopAndKill();
      next_scan = now + 100;
    }
    struct pollfd p = {g_signals, POLLIN, 0};
    ::poll(&p, 1, 10);
    struct signalfd_siginfo si;
    while (::read(g_signals, &si, sizeof si) > 0) {
    }
    left = reap(true);
  }
  return true;
}

// Pidfds of the host and of the zygote, opened by the zygote and inherited by every
// root; -1 on a kernel without them.
int g_host_pidfd = -1;
int g_zygote_pidfd = -1;
pid_t g_zygote_pid = -1;

// The state letter of a process from /proc, or 0.
char stateOf(pid_t pid) {
  char path[64] = "/proc/";
  char num[16];
  int len = 0;
  for (long v = pid; v > 0; v /= 10) num[len++] = static_cast<char>('0' + v % 10);
  char* p = path + ::strlen(path);
  while (len > 0) *p++ = num[--len];
  ::strcpy(p, "/stat");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* close = ::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

bool readable(int fd, int timeout_ms = 0) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// How long a root that saw its control socket end waits for the host's exit to show:
// the host's descriptors close before its exit is done.
constexpr int kHostExitMs = 500;

// When the host has gone, the zygote kills everything under it; one that processes
// under it have stopped cannot, so each root that sees the host's end lets it go on
// (or, traced, kills it).
void wakeZygoteIfHostGone() {
  if (g_host_pidfd < 0 || g_zygote_pidfd < 0 || !readable(g_host_pidfd, kHostExitMs)) return;
  if (readable(g_zygote_pidfd)) return;  // it has ended
  char st = stateOf(g_zygote_pid);
  if (st == 'T') (void)::syscall(SYS_pidfd_send_signal, g_zygote_pidfd, SIGCONT, nullptr, 0);
  if (st == 't') (void)::syscall(SYS_pidfd_send_signal, g_zygote_pidfd, SIGKILL, nullptr, 0);
}

[[noreturn]] void exitRoot() {
  wakeZygoteIfHostGone();
  ::_exit(0);
}

[[noreturn]] void killAllAndExit() {
  (void)killAll();
  wakeZygoteIfHostGone();
  ::_exit(0);
}

[[noreturn]] void startFailed(int err) {
  report(Report::kFailed, err);
  ::_exit(127);
}

void closeFrom(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  struct rlimit rl;
  int max = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < (1 << 16))
                ? static_cast<int>(rl.rlim_cur)
                : (1 << 16);
  for (int fd = first; fd < max; ++fd) ::close(fd);
}

// What the process is to be, read from the control socket: argv and environment are
// pointers into one buffer that lives as long as the root.
struct Spec {
  bool controlling_tty = false;
  const char* dir = "";
  const char* path = "";
  char** argv = nullptr;
  char** envp = nullptr;
};

bool readFull(int fd, void* buf, std::size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Splits `count` strings off the front of [*p, end) into a new null-ended array.
char** takeStrings(char** p, char* end, unsigned long count) {
  if (count > kMaxSpecBytes) return nullptr;
  auto** out = static_cast<char**>(::malloc((count + 1) * sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (unsigned long i = 0; i < count; ++i) {
    char* nul = static_cast<char*>(::memchr(*p, '\0', static_cast<std::size_t>(end - *p)));
    if (nul == nullptr) return nullptr;
    out[i] = *p;
    *p = nul + 1;
  }
  out[count] = nullptr;
  return out;
}

// What the last spec took, given back before the next one is read.
struct SpecMemory {
  char* buf = nullptr;
  char** head = nullptr;
  char** count = nullptr;
};
SpecMemory g_spec_memory;

void freeSpec(Spec& spec) {
  ::free(g_spec_memory.buf);
  ::free(g_spec_memory.head);
  ::free(g_spec_memory.count);
  ::free(spec.argv);
  ::free(spec.envp);
  g_spec_memory = SpecMemory{};
  spec = Spec{};
}

bool readSpec(Spec& spec) {
  freeSpec(spec);
  std::uint32_t len;
  if (!readFull(kControl, &len, sizeof len) || len == 0 || len > kMaxSpecBytes) return false;
  char* buf = static_cast<char*>(::malloc(len));
  g_spec_memory.buf = buf;
  if (buf == nullptr || !readFull(kControl, buf, len) || buf[len - 1] != '\0') return false;
  char* p = buf;
  char* end = buf + len;
  char** head = takeStrings(&p, end, 4);  // flags, dir, path, argument count
  g_spec_memory.head = head;
  if (head == nullptr) return false;
  spec.controlling_tty = head[0][0] == 't';
  spec.dir = head[1];
  spec.path = head[2];
  spec.argv = takeStrings(&p, end, ::strtoul(head[3], nullptr, 10));
  if (spec.argv == nullptr) return false;
  char** count = takeStrings(&p, end, 1);
  g_spec_memory.count = count;
  if (count == nullptr) return false;
  spec.envp = takeStrings(&p, end, ::strtoul(count[0], nullptr, 10));
  return spec.envp != nullptr;
}

// The process, between its start and its exec; it shares the root's memory until
// then (vfork semantics), and leaves the error of a failed start in `err`.
struct Start {
  const Spec* spec;
  volatile int err;
};

int startChild(void* arg) {
  auto* s = static_cast<Start*>(arg);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) {
    s->err = errno;
  } else if (::getppid() != g_self) {
    s->err = ESRCH;  // the root died before the death signal was set
  } else if (s->spec->controlling_tty && ::ioctl(0, TIOCSCTTY, 0) < 0) {
    s->err = errno;
  } else {
    if (s->spec->dir[0] != '\0' && ::chdir(s->spec->dir) < 0) {
      // Like a shell whose home has gone: start where the host is.
    }
    ::execve(s->spec->path, s->spec->argv, s->spec->envp);
    s->err = errno;
  }
  ::_exit(127);
}

// What a root does before it has a process: on its own, ahead of the request when it
// is a spare. The error of the setup, or 0.
int prepareRoot() {
  g_self = ::getpid();
  ::setsid();  // its own session: the signals of another's terminal do not reach it
  ::prctl(PR_SET_NAME, "vq-job-root");
  // Not dumpable: the processes under the root run as the same user, yet may neither
  // trace it nor read its memory or take its descriptors (its control socket, the
  // streams of later processes). exec makes the processes themselves dumpable again.
  ::prctl(PR_SET_DUMPABLE, 0);
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0 ? errno : 0;
}

// What woke the root: the control socket has something, signals came, and one of
// them (any but SIGCHLD) asks the root to end.
struct Woken {
  bool control = false;
  bool signal = false;
  bool end = false;
};

Woken awaitControlOrSignal() {
  Woken w;
  struct pollfd p[2] = {{kControl, POLLIN, 0}, {g_signals, POLLIN, 0}};
  if (::poll(p, 2, -1) < 0) return w;
  if (p[1].revents != 0) {
    w.signal = true;
    struct signalfd_siginfo si;
    while (::read(g_signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo != SIGCHLD) w.end = true;
    }
  }
  w.control = p[0].revents != 0;
  return w;
}

// Starts the process of one request, with the streams at 0..2 and the spec on the
// control socket, and serves it until nothing is under the root any more: then true,
// after kDone (or kFailed), and the root may take another request. Exits when the
// host has gone, a signal asked for the end, or the request was malformed.
bool serve(Spec& spec) {
  g_child = -1;
  g_reported = false;
  g_released = false;
  g_alone = false;
  if (!readSpec(spec)) startFailed(EINVAL);
  // A host that gave up waiting for this root (it was slow, or stopped) has let go
  // of the control socket: the process is not started then, as the host may start
  // it elsewhere.
  struct pollfd alive = {kControl, POLLRDHUP, 0};
  if (::poll(&alive, 1, 0) == 1 && (alive.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
    ::_exit(0);
  }

  static char stack[64 * 1024] __attribute__((aligned(64)));
  Start start{&spec, 0};
  pid_t child = ::clone(startChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int err = child < 0 ? errno : start.err;
  if (child >= 0 && err != 0) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }
  // The root keeps no end of the child's streams: their readers must see the end
  // when the child and its descendants let go.
  ::close(0);
  ::close(1);
  ::close(2);
  if (err != 0) {
    // Nothing is under the root: it can serve the next request.
    report(Report::kFailed, err);
    return true;
  }
  g_child = child;
  report(Report::kStarted, child);

  for (;;) {
    Woken w = awaitControlOrSignal();
    if (w.end) killAllAndExit();
    if (w.signal && !g_released) reap(false);
    if (w.control) {
      char c;
      ssize_t got = ::recv(kControl, &c, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) killAllAndExit();  // the host has gone
      if (c == kKill) {
        if (!killAll()) exitRoot();  // what would not die keeps the root from serving again
        if (!g_alone) report(Report::kDone, 0);
        return true;
      }
      if (c == kRelease && g_reported && !g_released) {
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(g_child), &info, WEXITED) < 0 && errno == EINTR) {
        }
        g_released = true;
      }
    }
    // The process has ended and nothing it started is left: nothing can come under
    // the root any more, so its work is done.
    if (g_released && !reap(false)) {
      if (!g_alone) report(Report::kDone, 0);
      return true;
    }
  }
}

// Receives one byte from the control socket with the descriptors sent along: up to
// `want` of them go to `fds` (`got` says how many); any beyond, or all of them when
// the kernel had to cut the list short, are closed, and `got` is then 0. recvmsg's
// result.
ssize_t receiveWithFds(char* byte, int* fds, int want, int flags, int& got) {
  struct iovec iov = {byte, 1};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
  struct msghdr msg;
  ::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = CMSG_SPACE(static_cast<unsigned>(want) * sizeof(int));
  ssize_t n = ::recvmsg(kControl, &msg, flags);
  got = 0;
  if (n < 0) return n;
  for (struct cmsghdr* m = CMSG_FIRSTHDR(&msg); m != nullptr; m = CMSG_NXTHDR(&msg, m)) {
    if (m->cmsg_level != SOL_SOCKET || m->cmsg_type != SCM_RIGHTS) continue;
    int* in = reinterpret_cast<int*>(CMSG_DATA(m));
    for (std::size_t i = 0; i < (m->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      if (got < want) {
        fds[got++] = in[i];
      } else {
        ::close(in[i]);
      }
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    for (int i = 0; i < got; ++i) ::close(fds[i]);
    got = 0;
  }
  return n;
}

// Moves three received descriptors onto 0..2 (which are closed while the root waits,
// so the kernel may have put the received ones there).
void takeStreams(int fds[3]) {
  // Most often where they belong already: received without close-on-exec, as 0..2.
  if (fds[0] == 0 && fds[1] == 1 && fds[2] == 2) return;
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 4) {
      int high = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 4);
      ::close(fds[i]);
      fds[i] = high;
    }
  }
  for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
  for (int i = 0; i < 3; ++i) ::close(fds[i]);
}

// Waits, with nothing under the root, for the host's next request on the control
// socket: kStart with the three streams. Commands meant for the last process are
// past: nothing is left for them. False when the host has gone or asked for the end.
bool awaitRequest() {
  for (;;) {
    Woken w = awaitControlOrSignal();
    if (w.end) return false;
    if (!w.control) continue;
    char c;
    // The root runs no other thread, and starts nothing before the streams are in
    // place: they need no close-on-exec meanwhile.
    int fds[3];
    int got = 0;
    ssize_t n = receiveWithFds(&c, fds, 3, MSG_DONTWAIT, got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    if (c == kStart && got == 3) {
      takeStreams(fds);
      return true;
    }
    for (int i = 0; i < got; ++i) ::close(fds[i]);
    if (c == kStart) startFailed(EINVAL);  // a malformed request
  }
}

// A root with the first process's streams as 0..2 and its control socket as 3. It
// serves one request after another for as long as the host keeps it.
[[noreturn]] void runRoot(int setup_err) {
  reportRoot();
  if (setup_err != 0) startFailed(setup_err);
  Spec spec;
  while (serve(spec) && awaitRequest()) {
  }
  exitRoot();
}

// Takes the four descriptors of one start request: the process's streams and the
// root's control socket. False when the host has gone.
bool receiveRequest(int fds[4]) {
  for (;;) {
    char byte;
    int got = 0;
    ssize_t n = receiveWithFds(&byte, fds, 4, MSG_CMSG_CLOEXEC, got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (got == 4) return true;
    // A malformed request: whatever came with it is dropped, and so is the request.
    for (int i = 0; i < got; ++i) ::close(fds[i]);
  }
}

// Makes the four received descriptors (above 3, as 0..3 are taken, so no move below
// replaces another source) the root's 0..3, and runs the root.
[[noreturn]] void becomeRoot(const int fds[4], int setup_err) {
  for (int i = 0; i < 4; ++i) ::dup2(fds[i], i);
  for (int i = 0; i < 4; ++i) ::close(fds[i]);
  ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
  runRoot(setup_err);
}

// A spare root, forked before it is needed so that a start does not wait for the
// fork: it takes the next request from the zygote's socket itself and tells the
// zygote through `taken`, which then forks the next spare. -1 when the fork failed.
pid_t forkSpare(int taken_r, int taken_w) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(taken_r);
  int setup_err = prepareRoot();
  int fds[4];
  if (!receiveRequest(fds)) exitRoot();  // the host has gone
  // A socket, not a pipe: a zygote that has been killed must not take the spare with
  // it through SIGPIPE, and the request is served all the same.
  char one = 1;
  (void)::send(taken_w, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(taken_w);
  becomeRoot(fds, setup_err);
}

// The zygote's own children: the roots (and the spare) it forked. Any other child is
// what a killed root left behind.
pid_t* g_roots = nullptr;
int g_nroots = 0, g_roots_cap = 0;

void addRoot(pid_t pid) {
  if (pid <= 0) return;
  if (g_nroots == g_roots_cap) {
    int cap = g_roots_cap == 0 ? 64 : g_roots_cap * 2;
    auto* grown =
        static_cast<pid_t*>(::realloc(g_roots, static_cast<std::size_t>(cap) * sizeof(pid_t)));
    if (grown == nullptr) return;  // it is then taken for left behind once it has children
    g_roots = grown;
    g_roots_cap = cap;
  }
  g_roots[g_nroots++] = pid;
}

void removeRoot(pid_t pid) {
  for (int i = 0; i < g_nroots; ++i) {
    if (g_roots[i] == pid) {
      g_roots[i] = g_roots[--g_nroots];
      return;
    }
  }
}

bool isRoot(pid_t pid) {
  for (int i = 0; i < g_nroots; ++i) {
    if (g_roots[i] == pid) return true;
  }
  return false;
}

bool leftBehind(pid_t pid, pid_t ppid) { return ppid == g_self && !isRoot(pid); }

// Kills what killed roots left behind, with everything under it. Its children are
// the zygote's to reap, and are, with the next SIGCHLD.
void killLeftBehind() {
  // Most often every child is a root: the kernel's list of them says so without a
  // walk through /proc.
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    static char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n >= 0 && n < static_cast<ssize_t>(sizeof buf) - 1) {
      buf[n] = '\0';
      bool all_roots = true;
      for (char* p = buf; *p != '\0' && all_roots;) {
        char* end = nullptr;
        long pid = ::strtol(p, &end, 10);
        if (end == p) break;
        all_roots = isRoot(static_cast<pid_t>(pid));
        p = end;
      }
      if (all_roots) return;
    }
  }
  g_seed = leftBehind;
  stopAndKill();
  g_seed = nullptr;
}

}  // namespace

// The zygote: started once by the host, with its end of the host's socket as fd 3. It
// keeps a spare root ready for the next request, reaps the roots, and ends with the
// host.
int main() {
  ::prctl(PR_SET_NAME, "vq-job-zygote");  // not the memory file's number
  ::prctl(PR_SET_DUMPABLE, 0);            // see prepareRoot
  // What a root leaves behind when it is killed comes here, not to the system's
  // reaper, and is killed: nothing but roots is the zygote's own.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_self = ::getpid();
  closeFrom(kControl + 1);  // whatever the host had open without close-on-exec
  ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
  // Close-on-exec, as pidfds are made: the roots keep them, their processes do not.
  g_zygote_pid = g_self;
  g_host_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  g_zygote_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, g_self, 0));

  // SIGCHLD, and the ends asked by a signal: read through a descriptor, by the zygote
  // and by each root it forks.
  sigset_t watched;
  ::sigemptyset(&watched);
  const int signals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (int s : signals) ::sigaddset(&watched, s);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  g_signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  int taken[2];
  if (g_signals < 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, taken) < 0) {
    return 127;
  }

  pid_t spare = -1;
  for (;;) {
    if (spare < 0) {
      spare = forkSpare(taken[0], taken[1]);
      addRoot(spare);
    }
    // With a spare, the zygote only watches for the host's end (a hang-up); without
    // one (the fork failed) it takes the requests itself.
    struct pollfd p[3] = {{kControl, static_cast<short>(spare < 0 ? POLLIN : 0), 0},
                          {g_signals, POLLIN, 0},
                          {taken[0], POLLIN, 0}};
    if (::poll(p, 3, spare < 0 ? 100 : -1) < 0) continue;
    if (p[1].revents != 0) {
      struct signalfd_siginfo si;
      while (::read(g_signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo != SIGCHLD) return 0;  // the roots live on with the host
      }
      siginfo_t info;
      for (;;) {
        ::memset(&info, 0, sizeof info);
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) < 0 || info.si_pid == 0) break;
        if (info.si_pid == spare) spare = -1;  // killed while it waited
        removeRoot(info.si_pid);
      }
      // A root that died hands what was under it to the zygote first: killed roots,
      // by the processes under them or anyone, leave nothing behind.
      killLeftBehind();
    }
    if (p[2].revents != 0) {
      char buf[64];
      while (::read(taken[0], buf, sizeof buf) > 0) {
      }
      spare = -1;
    }
    if ((p[0].revents & (POLLHUP | POLLERR)) != 0 && (p[0].revents & POLLIN) == 0) {
      // The host has gone. Each root sees it too and ends what is under it, unless it
      // was stopped: everything under the zygote is killed here as well.
      stopAndKill();
      return 0;
    }
    if (spare >= 0 || (p[0].revents & POLLIN) == 0) continue;
    int fds[4];
    if (!receiveRequest(fds)) return 0;
    pid_t root = ::fork();
    if (root == 0) becomeRoot(fds, prepareRoot());
    addRoot(root);
    if (root < 0) {
      int err = errno;
      Report r{Report::kFailed, err};
      (void)::send(fds[3], &r, sizeof r, MSG_NOSIGNAL);
    }
    for (int fd : fds) ::close(fd);
  }
}
