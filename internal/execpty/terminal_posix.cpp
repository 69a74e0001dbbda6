// The terminal's console on POSIX: a pseudo terminal from openpty, with the user's
// login shell as session leader and the slave side as its controlling terminal.
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/execpty/spawn_posix.h"
#include "internal/execpty/terminal.h"

namespace vq::execpty::detail {
namespace {

// The passwd entry's shell, else $SHELL, else /bin/sh.
std::string loginShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    return found->pw_shell;
  }
  if (const char* sh = std::getenv("SHELL"); sh != nullptr && sh[0] != '\0') return sh;
  return "/bin/sh";
}

class PtyConsole final : public Console {
 public:
  PtyConsole(int master, std::unique_ptr<ChildProcess> shell)
      : master_(master, /*eio_is_eof=*/true), shell_(std::move(shell)) {}

  Result<std::size_t> Read(char* buf, std::size_t len) override { return master_.Read(buf, len); }
  Result<std::size_t> Write(std::string_view data) override { return master_.Write(data); }
  Result<std::size_t> WriteUntil(const Context& stop, std::string_view data) override {
    return master_.WriteUntil(stop, data);
  }
  void Resize(std::uint16_t rows, std::uint16_t cols) override {
    struct winsize ws = {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ::ioctl(master_.fd(), TIOCSWINSZ, &ws);  // also signals SIGWINCH to the foreground
  }
  void Close() override { master_.Interrupt(); }
  Process& shell() override { return *shell_; }

 private:
  FdStream master_;
  std::unique_ptr<ChildProcess> shell_;  // destroyed first: killed and reaped
};

}  // namespace

Result<std::shared_ptr<Console>> startConsole(std::uint16_t rows, std::uint16_t cols,
                                              const TerminalOptions& options) {
  struct winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) return sysError("openpty", errno);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  SpawnSpec spec;
  spec.path = options.shell.empty() ? loginShell() : options.shell;
  // A leading '-' in argv[0] asks for a login shell, as a terminal login does.
  auto slash = spec.path.rfind('/');
  std::string argv0 = "-";
  argv0.append(spec.path, slash == std::string::npos ? 0 : slash + 1);
  spec.argv = {std::move(argv0)};
  spec.env = options.env ? *options.env : hostEnvironment();
  // Programs draw for a terminal only when they know its type; the host itself is
  // usually started without one.
  bool has_term = false;
  for (const auto& e : spec.env) has_term = has_term || e.rfind("TERM=", 0) == 0;
  if (!has_term) spec.env.push_back("TERM=xterm-256color");
  spec.dir = options.home;
  spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = slave;
  spec.controlling_tty = true;
  auto child = spawn(spec);
  ::close(slave);
  if (!child) {
    ::close(master);
    return child.error();
  }
  return std::shared_ptr<Console>(std::make_shared<PtyConsole>(master, std::move(*child)));
}

}  // namespace vq::execpty::detail
