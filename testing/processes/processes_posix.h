// Helpers for the tests that run real processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/deadline.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::execpty::testing {

using ::vq::testing::TempDir;

// The process's state letter from /proc, or nothing once it is gone.
inline std::optional<char> procState(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Field `index` (1-based, as in proc(5)) of /proc/pid/stat.
inline long procStatField(int pid, int index) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  std::string rest = line.substr(line.rfind(')') + 2);
  std::string v;
  std::istringstream in(rest);
  for (int i = 3; i <= index; ++i) in >> v;
  return std::stol(v);
}

// Bytes written to the terminal on the process's standard input that nothing has read
// yet (what its line discipline holds), or nothing when that cannot be told.
inline std::optional<int> unreadTerminalInput(int pid) {
  char tty[256];
  std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
  ssize_t len = ::readlink(fd0.c_str(), tty, sizeof tty - 1);
  if (len <= 0) return std::nullopt;
  tty[len] = '\0';
  int fd = ::open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int n = 0;
  bool ok = ::ioctl(fd, TIOCINQ, &n) == 0;
  ::close(fd);
  return ok ? std::optional<int>(n) : std::nullopt;
}

// The children of `parent` whose command name (/proc/PID/comm) is `name`.
inline std::vector<int> childrenNamed(int parent, const std::string& name) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || procStatField(pid, 4) != parent) continue;
    std::ifstream comm(e.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) found.push_back(pid);
  }
  return found;
}

// True once the process has died (gone, or a zombie waiting to be reaped), polling
// /proc until `bound` passes: a killed process dies asynchronously.
inline bool diesWithin(int pid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto st = procState(pid);
    if (!st || *st == 'Z' || *st == 'X') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// True once the process that started at `start_time` (field 22 of its stat) has been
// reaped: no process of its id is left, not even a zombie, or the id names a later
// process. Polls until `bound` passes.
inline bool reapedWithin(int pid, long start_time,
                         std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (procStatField(pid, 22) != start_time) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The process ids in FILE, which a script writes whole (through a rename): the
// processes a job left, say. None when FILE did not come within `bound`.
inline std::vector<int> reportedPids(const std::string& file,
                                     std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A named pipe that a shell writes a line into when it reaches a point of a script:
// the test waits on it instead of guessing how long the script takes. One per point:
// a writer of an earlier point may still hold the pipe open.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  const std::string& path() const { return path_; }
  // The first line written, or nothing when no writer came within `bound`.
  std::optional<std::string> readLine(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    int fd = -1;
    while (got.find('\n') == std::string::npos) {
      int ms = PollTimeoutMs(end);
      if (ms == 0) break;
      // Opened without writers, the pipe reports no hang-up until one has come.
      if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) break;
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ::close(fd);  // a writer left without a line: wait for the next
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    auto nl = got.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return got.substr(0, nl);
  }

 private:
  std::string path_;
};

}  // namespace vq::execpty::testing
