// Processes on POSIX: the streams over their descriptors, and pipes to start a
// process with (the roots they run under are job_roots_posix.cpp).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/execpty/spawn_posix.h"

namespace vq::execpty::detail {

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// ---- FdStream ----

FdStream::FdStream(int fd, bool eio_is_eof) : fd_(fd), eio_is_eof_(eio_is_eof) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
  if (int wake = wake_.load(); wake >= 0) ::close(wake);
}

int FdStream::wakeFd() {
  int fd = wake_.load();
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  if (!wake_.compare_exchange_strong(fd, made)) {
    ::close(made);  // another waiter made one first
    return fd;
  }
  return made;
}

bool FdStream::waitReady(short events, int stop_fd) {
  // Made before the look at the flag, as Interrupt sets the flag before it looks for
  // the descriptor: one of the two sees the other.
  int wake = wakeFd();
  for (;;) {
    if (interrupted_.load()) return false;
    // poll() skips the entries whose descriptor is negative.
    struct pollfd p[3] = {{fd_, events, 0}, {wake, POLLIN, 0}, {stop_fd, POLLIN, 0}};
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
  if (int wake = wake_.load(); wake >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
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

// A command's standard output can be a bulk stream (an exec that streams a file):
// with the default 64 KiB pipe, its writer fills the pipe between two of our reads,
// so each read takes a few KiB and costs a wake-up of its own. A pipe this large
// takes what the command writes while the channel is busy, and the next reads take
// it in large pieces. Its pages are allocated only as they fill, and one command
// has one.
constexpr int kOutputPipeSize = 1 << 20;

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
  // Best effort: above the system's limit (fs/pipe-max-size) or the user's share of
  // pipe memory, the pipe keeps its size.
  void enlarge(int size) { (void)::fcntl(w, F_SETPIPE_SZ, size); }
  int takeR() { return std::exchange(r, -1); }
  int takeW() { return std::exchange(w, -1); }
};

}  // namespace

Result<StartedProcess> startProcess(const ProcessSpec& spec) {
  Pipe in, out, err;
  VQ_TRY(in.open());
  VQ_TRY(out.open());
  VQ_TRY(err.open());
  out.enlarge(kOutputPipeSize);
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

}  // namespace vq::execpty::detail
