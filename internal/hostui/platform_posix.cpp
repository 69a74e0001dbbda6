#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/assert.h"
#include "internal/hostui/platform.h"

// Last: Xlib defines macros (Status, Bool, None) that clash with other names; only
// XOpenDisplay, XCloseDisplay and XSetIOErrorHandler are used.
// clang-format off
#include <X11/Xlib.h>
#undef Status
// clang-format on

namespace vq::hostui {
namespace {

// The write end of the self-pipe; the handler may only do async-signal-safe work.
std::atomic<int> g_signalFd{-1};

void onProcessSignal(int) {
  int saved = errno;
  int fd = g_signalFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error(std::string("fcntl: ") + std::strerror(errno));
  }
  return Ok();
}

class PosixSignalWatch final : public SignalWatch {
 public:
  PosixSignalWatch(int read_fd, int write_fd, std::function<void()> on_signal)
      : read_fd_(read_fd), write_fd_(write_fd), on_signal_(std::move(on_signal)) {}

  Status install() {
    g_signalFd.store(write_fd_);
    struct sigaction sa {};
    sa.sa_handler = onProcessSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, &old_int_) < 0 || ::sigaction(SIGTERM, &sa, &old_term_) < 0) {
      return Error(std::string("sigaction: ") + std::strerror(errno));
    }
    installed_ = true;
    notifier_ = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
    return Ok();
  }

  ~PosixSignalWatch() override {
    notifier_.reset();
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    g_signalFd.store(-1);
    ::close(read_fd_);
    ::close(write_fd_);
  }

 private:
  void drain() {
    // Both ends are non-blocking: a spurious wake-up must not hang the UI thread.
    char buf[64];
    bool any = false;
    while (::read(read_fd_, buf, sizeof buf) > 0) any = true;
    if (any) on_signal_();
  }

  int read_fd_;
  int write_fd_;
  std::function<void()> on_signal_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool installed_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::function<void()> on_signal) {
  VQ_ASSERT(g_signalFd.load() < 0);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    return Error(std::string("socketpair: ") + std::strerror(errno));
  }
  auto watch = std::make_unique<PosixSignalWatch>(fds[0], fds[1], std::move(on_signal));
  VQ_TRY(setNonBlocking(fds[0]));
  VQ_TRY(setNonBlocking(fds[1]));
  VQ_TRY(watch->install());
  return std::unique_ptr<SignalWatch>(std::move(watch));
}

DisplayHold::~DisplayHold() {
  if (connection_ != nullptr) XCloseDisplay(static_cast<Display*>(connection_));
}

namespace {

std::atomic<void (*)()> g_onDisplayLost{nullptr};

int onDisplayIOError(Display*) {
  if (void (*on_lost)() = g_onDisplayLost.load(); on_lost != nullptr) on_lost();
  return 0;  // Xlib then calls exit(1)
}

}  // namespace

void OnDisplayLost(void (*on_lost)()) {
  g_onDisplayLost.store(on_lost);
  XSetIOErrorHandler(onDisplayIOError);
}

Result<DisplayHold> CheckDisplayAvailable() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  // An explicit platform (offscreen, a given display) is the caller's choice.
  if (set("QT_QPA_PLATFORM")) return DisplayHold();
  if (set("DISPLAY")) {
    // The toolkit ends the process when it cannot reach the X server (a stale
    // DISPLAY): try it first, so that the caller can report it.
    if (Display* dpy = XOpenDisplay(nullptr); dpy != nullptr) return DisplayHold(dpy);
    if (set("WAYLAND_DISPLAY")) return DisplayHold();
    return Error(std::string("no display to show the window on (cannot connect to DISPLAY ") +
                 std::getenv("DISPLAY") + ")");
  }
  if (set("WAYLAND_DISPLAY")) return DisplayHold();
  return Error("no display to show the window on (DISPLAY is not set)");
}

}  // namespace vq::hostui
