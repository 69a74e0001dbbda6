// Kill-on-close jobs on POSIX: the job roots of their processes, and tree kills
// through /proc.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "internal/base/mutex.h"
#include "internal/execpty/job.h"
#include "internal/execpty/spawn_posix.h"

namespace vq::execpty {
namespace {

// Stops every process that `seed` picks and every descendant of those (through parent
// links), looking again until no new one appears, so that none can fork a child past
// us; then kills them all. Stopping first matters: a killed parent's children move to
// its job root, where parent links no longer lead to them. Returns the processes
// killed.
std::vector<pid_t> stopAndKill(const std::function<bool(const detail::ProcStat&)>& seed) {
  const pid_t self = ::getpid();
  std::set<pid_t> caught;
  for (int round = 0; round < 64; ++round) {
    std::vector<detail::ProcStat> procs = detail::scanProcs();
    std::multimap<pid_t, pid_t> children;
    std::vector<pid_t> frontier;
    for (const auto& p : procs) {
      children.emplace(p.ppid, p.pid);
      if (p.pid != self && (seed(p) || caught.count(p.pid) != 0)) frontier.push_back(p.pid);
    }
    std::set<pid_t> found;
    while (!frontier.empty()) {
      pid_t p = frontier.back();
      frontier.pop_back();
      if (p == self || !found.insert(p).second) continue;
      auto [b, e] = children.equal_range(p);
      for (auto it = b; it != e; ++it) frontier.push_back(it->second);
    }
    bool grew = false;
    for (pid_t p : found) {
      if (caught.insert(p).second) {
        grew = true;
        ::kill(p, SIGSTOP);
      }
    }
    if (!grew) break;
  }
  for (pid_t p : caught) ::kill(p, SIGKILL);
  return {caught.begin(), caught.end()};
}

// A job is the roots of the processes assigned to it: each root is the subreaper of
// everything its process left behind, so closing the roots ends the lot.
class PosixJob final : public Job {
 public:
  ~PosixJob() override { close(); }

  void assignPID(int pid) override {
    if (pid <= 0) return;
    // Only a process the host spawned has a root; the root outlives the process, so a
    // short command that has already ended is still found.
    std::shared_ptr<detail::JobRoot> root = detail::jobRootOf(pid);
    if (!root) return;
    MutexLock lk(mu_);
    if (closed_) return;
    roots_.push_back(std::move(root));
  }

  // Waits for nothing: a close may run inside a context's cancellation, which must
  // not wait for roots the job's own processes may have stopped. Whoever lets go of a
  // root last waits for it, for at most kRootAnswerBound, and kills it, with
  // everything under it, when it has not answered by then.
  void close() override {
    std::vector<std::shared_ptr<detail::JobRoot>> roots;
    {
      MutexLock lk(mu_);
      if (closed_) return;
      closed_ = true;
      roots.swap(roots_);
    }
    for (const auto& r : roots) r->RequestKillAll();
  }

 private:
  Mutex mu_;
  bool closed_ VQ_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<detail::JobRoot>> roots_ VQ_GUARDED_BY(mu_);
};

}  // namespace

namespace detail {

std::optional<ProcStat> readProcStat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": comm may hold blanks and parentheses, so
  // the fields are counted from its last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0') return std::nullopt;
  ProcStat info;
  info.pid = pid;
  info.state = p[2];
  long fields[3];  // ppid, pgrp, session
  char* at = p + 3;
  for (long& f : fields) {
    char* end = nullptr;
    f = std::strtol(at, &end, 10);
    if (end == at) return std::nullopt;
    at = end;
  }
  info.ppid = static_cast<pid_t>(fields[0]);
  info.session = static_cast<pid_t>(fields[2]);
  return info;
}

std::vector<ProcStat> scanProcs() {
  std::vector<ProcStat> all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto p = readProcStat(static_cast<pid_t>(pid))) all.push_back(*p);
  }
  ::closedir(d);
  return all;
}
void killTreeOf(pid_t pid) {
  (void)stopAndKill([&](const detail::ProcStat& p) { return p.pid == pid; });
}

void killTreesOf(const std::vector<pid_t>& pids) {
  std::set<pid_t> seeds(pids.begin(), pids.end());
  (void)stopAndKill([&](const detail::ProcStat& p) { return seeds.count(p.pid) != 0; });
}
}  // namespace detail

std::unique_ptr<Job> newKillOnCloseJob() { return std::make_unique<PosixJob>(); }

Status killProcessTree(int pid) {
  if (pid <= 0 || !detail::readProcStat(pid)) {
    return Error("killProcessTree: process " + std::to_string(pid) + " not found");
  }
  // The killed are reaped by their parents or their job root.
  (void)stopAndKill([&](const detail::ProcStat& p) { return p.pid == pid; });
  return Ok();
}

}  // namespace vq::execpty
