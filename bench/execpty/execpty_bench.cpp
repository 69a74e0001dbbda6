// Command start-up and terminal throughput, each against an anchor measured in the
// same run: posix_spawn + waitpid of the same shell, and util-linux `script` moving
// the same output through its own pseudo terminal.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/execpty/command.h"
#include "internal/execpty/terminal.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace vq;
using namespace vq::execpty;

static double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int main() {
  const int runs = 300;
  // Anchor: the shell started and waited for directly.
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    char sh[] = "/bin/sh", c[] = "-c", script[] = "exit 0";
    char* argv[] = {sh, c, script, nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return 1;
    int st;
    waitpid(pid, &st, 0);
  }
  auto t1 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (RunCommand(Context(), "exit 0", {}, {}, {}) != 0) return 1;
  }
  auto t2 = Clock::now();
  double anchor = seconds(t0, t1) / runs * 1e6, ours = seconds(t1, t2) / runs * 1e6;
  std::printf("command start-up: posix_spawn %.0f us, RunCommand %.0f us, ratio %.2f\n", anchor,
              ours, ours / anchor);

  // 64 MiB of output through a pseudo terminal.
  const std::string cmd = "head -c 67108864 /dev/zero | tr '\\0' x";
  auto a0 = Clock::now();
  if (std::system(("script -q -c \"" + cmd + "\" /dev/null >/dev/null").c_str()) != 0) return 1;
  auto a1 = Clock::now();
  TerminalOptions opts;
  opts.shell = "/bin/sh";
  opts.env = std::vector<std::string>{"HOME=/tmp", "PATH=/usr/bin:/bin", "TERM=xterm"};
  auto term = NewTerminal(nullptr, opts);
  auto att = term->Attach(30, 120);
  if (!att) return 1;
  auto b0 = Clock::now();
  (void)term->Write(cmd + "; echo D$((1+1))\n");
  std::size_t total = 0;
  std::string tail;
  while (tail.find("D2") == std::string::npos) {
    auto c = att->queue->Next(Context());
    if (!c) return 1;
    total += c->size();
    tail = (tail + *c).substr(tail.size() + c->size() > 16 ? tail.size() + c->size() - 16 : 0);
  }
  auto b1 = Clock::now();
  double mb = 64.0;
  std::printf("terminal output: script %.0f MiB/s, Terminal %.0f MiB/s (%zu bytes), ratio %.2f\n",
              mb / seconds(a0, a1), total / 1048576.0 / seconds(b0, b1), total,
              (mb / seconds(a0, a1)) / (total / 1048576.0 / seconds(b0, b1)));
  term->Close();
  return 0;
}
