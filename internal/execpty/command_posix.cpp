#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/deadline.h"
#include "internal/execpty/command.h"
#include "internal/execpty/platform.h"
#include "internal/execpty/spawn_posix.h"

namespace vq::execpty::detail {

Result<PreparedCommand> buildPlatformCommand(std::string_view script,
                                             const CommandOptions& options) {
  return buildShellCommand(script, options.shell.empty() ? "/bin/sh" : options.shell);
}

// One poll over both outputs, the root's reports and the context: no thread is woken
// for a command's output, and none has to hand its end to another.
std::optional<OutputCopy> copyOutputsHere(const Context& ctx, StartedProcess& process,
                                          const OutputWriter& output,
                                          const OutputWriter& error_output,
                                          std::chrono::milliseconds grace) {
  auto* out = dynamic_cast<FdStream*>(process.stdout_r.get());
  auto* err = dynamic_cast<FdStream*>(process.stderr_r.get());
  auto* child = dynamic_cast<ChildProcess*>(process.process.get());
  if (out == nullptr || err == nullptr || child == nullptr) return std::nullopt;
  int fired = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fired < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fired};
  Context::Registration reg = ctx.OnCancel([fired] {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fired, &one, sizeof one);
    (void)ignored;
  });

  struct Output {
    int fd;
    const OutputWriter& to;
    bool open = true;
    bool failed = false;  // its writer failed: delivery has stopped
  } outputs[2] = {{out->fd(), output}, {err->fd(), error_output}};
  OutputCopy result;
  // As large as a read of the enlarged output pipe is worth: one read, one write
  // to the channel, for up to this much of what the command wrote meanwhile.
  std::string buf(256 * 1024, '\0');
  Deadline grace_end;
  for (;;) {
    result.exited = !child->WithRunning([](int) {});
    auto now = std::chrono::steady_clock::now();
    if (!grace_end && (result.exited || ctx.Done())) grace_end = now + grace;
    bool ended = !outputs[0].open && !outputs[1].open;
    if ((ended && result.exited) || (grace_end && now >= *grace_end)) break;

    struct pollfd p[4];
    int n = 0;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (outputs[i].open) {
        slot[i] = n;
        p[n++] = {outputs[i].fd, POLLIN, 0};
      }
    }
    int reports = -1, wake = -1;
    if (!result.exited) {
      reports = n;
      p[n++] = {child->reportsFd(), POLLIN, 0};
    }
    if (!ctx.Done()) {
      wake = n;
      p[n++] = {fired, POLLIN, 0};
    }
    // A root that owes an answer (a kill was asked) is looked at when it is due: one
    // that does not give it is killed by that look, with everything under it.
    Deadline wake_at = grace_end;
    if (!result.exited) {
      if (Deadline due = child->answerDue(); due && (!wake_at || *due < *wake_at)) wake_at = due;
    }
    if (::poll(p, static_cast<nfds_t>(n), PollTimeoutMs(wake_at, now)) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // cannot happen with valid descriptors
    }
    for (int i = 0; i < 2; ++i) {
      if (slot[i] < 0 || p[slot[i]].revents == 0) continue;
      // One read each round, so that neither output nor the exit waits for the other.
      ssize_t got = ::read(outputs[i].fd, buf.data(), buf.size());
      if (got > 0) {
        // After a failed write the output is still drained, so the command is not
        // blocked on a full pipe; it just goes nowhere.
        if (outputs[i].to && !outputs[i].failed) {
          if (Status st =
                  outputs[i].to(std::string_view(buf.data(), static_cast<std::size_t>(got)));
              !st) {
            outputs[i].failed = result.failed = true;
          }
        }
      } else if (got == 0) {
        outputs[i].open = false;
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        outputs[i].open = false;
        result.failed = true;
      }
    }
    // Read by the root's own reader, which another thread (a kill) may be using: a
    // short wait for it then.
    Deadline due = result.exited ? std::nullopt : child->answerDue();
    if (reports >= 0 &&
        (p[reports].revents != 0 || (due && std::chrono::steady_clock::now() >= *due))) {
      (void)child->Wait(Context(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
    if (wake >= 0 && p[wake].revents != 0) {
      std::uint64_t count;
      ssize_t ignored = ::read(fired, &count, sizeof count);
      (void)ignored;
    }
  }
  result.copied = !outputs[0].open && !outputs[1].open;
  return result;
}

}  // namespace vq::execpty::detail
