#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/base/env.h"
#include "tools/tlsbridge/tls_bridge.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {

const SshFlavor kSshFlavor = SshFlavor::posix;

std::vector<std::string> startProcess(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv, argv + argc);
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vq-operator";
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> defaultOperatorDir() { return std::string("."); }

std::string joinPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool canRead(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

Result<std::string> findSshProgram(std::string_view name) { return std::string(name); }

namespace {

[[noreturn]] void exec(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> c;
  for (const auto& s : argv) c.push_back(const_cast<char*>(s.c_str()));
  c.push_back(nullptr);
  ::execvp(program.c_str(), c.data());
  std::fprintf(stderr, "vq-operator: cannot run %s: %s (is openssh-client installed?)\n",
               program.c_str(), std::strerror(errno));
  std::_Exit(127);
}

}  // namespace

Result<int> runProgram(const std::string& program, const std::vector<std::string>& argv) {
  std::fflush(stdout);
  exec(program, argv);
}

Result<Captured> runCaptured(const std::string& program, const std::vector<std::string>& argv,
                             std::string_view input, std::size_t limit) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Error(std::string("pipe: ") + std::strerror(err));
  }
  pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    exec(program, argv);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  [[maybe_unused]] ssize_t w = ::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  Captured c;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.out.append(buf, static_cast<std::size_t>(n));
    if (c.out.size() > limit) {
      c.truncated = true;
      break;
    }
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

Status checkPrivateKey(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) {
    return Error("cannot read the private key " + path + ": " + std::strerror(errno));
  }
  return Ok();
}

Result<std::string> readSecretInput(std::size_t limit) {
  std::string text;
  // At a terminal: asked for, not echoed, one line.
  struct termios saved {};
  bool tty = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    std::fputs("operator token (not shown): ", stderr);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  struct Restore {
    bool tty;
    struct termios saved;
    ~Restore() {
      if (!tty) return;
      ::tcsetattr(0, TCSAFLUSH, &saved);
      std::fputs("\n", stderr);
    }
  } restore{tty, saved};
  char buf[4096];
  for (;;) {
    if (tty && text.find('\n') != std::string::npos) break;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Error(std::string("reading the token from standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return Error("standard input holds more than a token");
  }
  return text;
}

std::string localTime(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void proxyStdio(std::shared_ptr<Conn> tunnel) {
  // Both directions run on this thread, through the tunnel's non-blocking face (the
  // bytes read behind the relay's reply first).
  if (tunnel->NonBlocking() == nullptr) {
    std::fputs("vq-operator: the relay tunnel is not a TLS connection\n", stderr);
    std::_Exit(1);
  }
  auto st =
      tlsbridge::Bridge(tlsbridge::FdEnd{.in = 0, .out = 1}, tlsbridge::ConnEnd{std::move(tunnel)});
  // ssh learns of the host's end from the end of its input, closed by now.
  std::_Exit(st ? 0 : 1);
}

}  // namespace vq::opclient
