// Command start-up and terminal throughput, each against an anchor measured in the
// same run: posix_spawn + waitpid of the same shell, and util-linux `script` moving
// the same output through its own pseudo terminal. Start-up is measured again with
// input left open, as an SSH channel's, and with a ballast of touched memory in this
// process, which a start that copies the host pays for and one that does not never
// sees.
//
//   execpty_bench [--rounds 7] [--runs 200] [--ballast-mib 300] [--terminal-rounds 3]
//   execpty_bench --only spawn|command|input [--runs 200]
//
// The sides alternate round by round; each figure is the median of the rounds with
// their spread. Wants a quiet machine: about 25 s with the defaults. --only runs one
// side alone, to count what the whole process tree spends per command, e.g.
//   perf stat -e task-clock,context-switches execpty_bench --only command --runs 1000
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/execpty/command.h"
#include "internal/execpty/terminal.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace vq;
using namespace vq::execpty;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "execpty_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Spread {
  double median, min, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

long contextSwitches() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

void spawnShell() {
  pid_t pid;
  char sh[] = "/bin/sh", c[] = "-c", script[] = "exit 0";
  char* argv[] = {sh, c, script, nullptr};
  int err = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (err != 0) fail(std::string("posix_spawn of /bin/sh: ") + std::strerror(err));
  int st;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fail("posix_spawn of /bin/sh: the shell did not exit with 0");
  }
}

// Input that stays open until the command no longer wants it, as an SSH channel's.
Result<std::size_t> openInput(const Context& stop, char*, std::size_t) {
  stop.WaitDone();
  return ErrEOF;
}

void runCommandWith(const Reader& input) {
  // The start is measured, not the grace: on a busy machine the output's end may come
  // later than the 2 s a command's copying is given, which says nothing of the start.
  CommandOptions opts;
  opts.timings.grace = std::chrono::seconds(60);
  std::string err;
  std::int64_t st = RunCommand(
      Context(), "exit 0", input, {},
      [&](std::string_view d) {
        err.append(d);
        return Ok();
      },
      opts);
  if (st != 0) fail("RunCommand(\"exit 0\") returned " + std::to_string(st) + ": " + err);
}

void runCommand() { runCommandWith({}); }
void runCommandWithInput() { runCommandWith(openInput); }

// Touched anonymous memory of `mib` MiB, gone with the object.
class Ballast {
 public:
  explicit Ballast(std::size_t mib) : size_(mib << 20) {
    if (size_ == 0) return;
    p_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p_ == MAP_FAILED) fail("ballast: mmap failed");
    std::memset(p_, 0x5a, size_);
  }
  ~Ballast() {
    if (size_ != 0) ::munmap(p_, size_);
  }

 private:
  std::size_t size_;
  void* p_ = nullptr;
};

// Microseconds per call of `fn`, over `runs` calls.
double perCall(int runs, const std::function<void()>& fn) {
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return seconds(t0, Clock::now()) / runs * 1e6;
}

void startUp(int rounds, int runs, std::size_t ballast_mib) {
  std::vector<double> spawn_us, ours_us, input_us, ballast_us, switches;
  for (int r = 0; r < rounds; ++r) {
    // Alternated: every side goes first in some rounds.
    std::vector<std::function<void()>> sides = {
        [&] { spawn_us.push_back(perCall(runs, spawnShell)); },
        [&] {
          long cs0 = contextSwitches();
          ours_us.push_back(perCall(runs, runCommand));
          switches.push_back(static_cast<double>(contextSwitches() - cs0) / runs);
        },
        [&] { input_us.push_back(perCall(runs, runCommandWithInput)); },
        [&] {
          Ballast b(ballast_mib);
          ballast_us.push_back(perCall(runs, runCommand));
        },
    };
    if (r % 2 == 1) std::reverse(sides.begin(), sides.end());
    for (auto& s : sides) s();
  }
  Spread a = spread(spawn_us), b = spread(ours_us), c = spread(ballast_us), cs = spread(switches),
         in = spread(input_us);
  std::printf("command start-up (us per command, median of %d rounds of %d [min-max]):\n", rounds,
              runs);
  std::printf("  posix_spawn /bin/sh    %7.0f [%.0f-%.0f]\n", a.median, a.min, a.max);
  std::printf("  RunCommand             %7.0f [%.0f-%.0f]  ratio %.2f\n", b.median, b.min, b.max,
              b.median / a.median);
  std::printf("  RunCommand, open input %7.0f [%.0f-%.0f]  ratio %.2f\n", in.median, in.min, in.max,
              in.median / a.median);
  std::printf("  RunCommand, %zu MiB    %7.0f [%.0f-%.0f]  ratio to fresh %.2f\n", ballast_mib,
              c.median, c.min, c.max, c.median / b.median);
  std::printf("  host context switches per RunCommand %.1f [%.1f-%.1f]\n", cs.median, cs.min,
              cs.max);
}

// Seconds for the terminal's shell to print 64 MiB and a mark after it. A subscriber
// that falls behind is dropped by design; on a busy machine this one may be, and it
// attaches again: the history holds the mark once it has been printed.
double terminalRun(int& drops) {
  const std::string cmd = "head -c 67108864 /dev/zero | tr '\\0' x";
  TerminalOptions opts;
  opts.shell = "/bin/sh";
  opts.env = std::vector<std::string>{"HOME=/tmp", "PATH=/usr/bin:/bin", "TERM=xterm"};
  auto term = NewTerminal(nullptr, opts);
  auto att = term->Attach(30, 120);
  if (!att) fail("terminal: attach: " + att.error().message());
  auto t0 = Clock::now();
  if (auto w = term->Write(cmd + "; echo D$((1+1))E\n"); !w) {
    fail("terminal: write: " + w.error().message());
  }
  std::string tail;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(120));
  while (tail.find("D2E") == std::string::npos) {
    auto c = att->queue->Next(ctx);
    if (!c) {
      if (ctx.Done()) fail("terminal: no mark after 120 s");
      ++drops;
      term->Detach(att->queue);
      att = term->Attach(30, 120);
      if (!att) fail("terminal: attach again: " + att.error().message());
      tail = att->history.substr(att->history.size() > 16 ? att->history.size() - 16 : 0);
      continue;
    }
    tail += *c;
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  double s = seconds(t0, Clock::now());
  term->Close();
  return s;
}

double scriptRun() {
  const std::string cmd = "head -c 67108864 /dev/zero | tr '\\0' x";
  auto t0 = Clock::now();
  int st = std::system(("script -q -c \"" + cmd + "\" /dev/null >/dev/null").c_str());
  if (st != 0) fail("script: exit status " + std::to_string(st) + " (is util-linux installed?)");
  return seconds(t0, Clock::now());
}

void terminalOutput(int rounds) {
  std::vector<double> theirs, ours;
  int drops = 0;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      theirs.push_back(64.0 / scriptRun());
      ours.push_back(64.0 / terminalRun(drops));
    } else {
      ours.push_back(64.0 / terminalRun(drops));
      theirs.push_back(64.0 / scriptRun());
    }
  }
  Spread a = spread(theirs), b = spread(ours);
  std::printf("terminal output of 64 MiB (MiB/s, median of %d rounds [min-max]):\n", rounds);
  std::printf("  script     %6.0f [%.0f-%.0f]\n", a.median, a.min, a.max);
  std::printf("  Terminal   %6.0f [%.0f-%.0f]  ratio %.2f\n", b.median, b.min, b.max,
              a.median / b.median);
  if (drops > 0) std::printf("  (the reader was dropped %d times: a busy machine)\n", drops);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, runs = 200, terminal_rounds = 3;
  std::size_t ballast_mib = 300;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (k == "--rounds") {
      rounds = static_cast<int>(v);
    } else if (k == "--runs") {
      runs = static_cast<int>(v);
    } else if (k == "--ballast-mib") {
      ballast_mib = static_cast<std::size_t>(v);
    } else if (k == "--only") {
      only = argv[i + 1];
    } else if (k == "--terminal-rounds") {
      terminal_rounds = static_cast<int>(v);
    } else {
      fail("unknown option " + k);
    }
  }
  if (rounds < 1 || runs < 1 || terminal_rounds < 1) fail("counts must be at least 1");
  if (only == "spawn" || only == "command" || only == "input") {
    // One side alone, for a profiler's count of the whole process tree.
    double us = perCall(runs, only == "spawn"   ? spawnShell
                              : only == "input" ? runCommandWithInput
                                                : runCommand);
    std::printf("%s: %.0f us per command over %d\n", only.c_str(), us, runs);
    return 0;
  }
  if (!only.empty()) fail("--only takes spawn, command or input");
  startUp(rounds, runs, ballast_mib);
  terminalOutput(terminal_rounds);
  return 0;
}
