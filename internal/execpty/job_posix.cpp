// Kill-on-close jobs on POSIX: sessions, process groups and /proc.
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

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: tells a reused id apart
};

std::optional<ProcInfo> readProc(pid_t pid) {
  // Read raw and parsed by hand: a job's close reads this for every process there is.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime ..."; comm
  // may hold blanks and parentheses, so fields are counted from its last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return std::nullopt;
  p += 3;  // past ") " and the state letter
  unsigned long long fields[19];
  for (auto& f : fields) {
    char* end = nullptr;
    f = static_cast<unsigned long long>(std::strtoll(p, &end, 10));
    if (end == p) return std::nullopt;
    p = end;
  }
  ProcInfo info;
  info.pid = pid;
  info.ppid = static_cast<pid_t>(fields[0]);
  info.pgrp = static_cast<pid_t>(fields[1]);
  info.session = static_cast<pid_t>(fields[2]);
  info.start_time = fields[18];
  return info;
}

std::vector<ProcInfo> scanProcs() {
  std::vector<ProcInfo> all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto p = readProc(static_cast<pid_t>(pid))) all.push_back(*p);
  }
  ::closedir(d);
  return all;
}

// Stops every process that `seed` picks and every descendant of those (through parent
// links), looking again until no new one appears, so that none can fork a child past
// us; then kills them all. Stopping first matters: a killed parent's children move to
// the host (the subreaper), where parent links no longer lead to them. Returns the
// processes killed.
std::vector<pid_t> stopAndKill(const std::function<bool(const ProcInfo&)>& seed) {
  const pid_t self = ::getpid();
  std::set<pid_t> caught;
  for (int round = 0; round < 64; ++round) {
    std::vector<ProcInfo> procs = scanProcs();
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

void reapKilled(const std::vector<pid_t>& killed) {
  std::vector<pid_t> orphans;
  for (pid_t p : killed) {
    if (!detail::isSpawnedChild(p)) orphans.push_back(p);
  }
  detail::reapOrphans(std::move(orphans));
}

class PosixJob final : public Job {
 public:
  ~PosixJob() override { close(); }

  void assignPID(int pid) override {
    if (pid <= 0) return;
    // A short command may already have ended (and been reaped); what it left behind
    // still carries its session and group id.
    Member m{pid, std::nullopt};
    if (auto info = readProc(pid)) m.start_time = info->start_time;
    MutexLock lk(mu_);
    if (closed_) return;
    members_.push_back(m);
  }

  void close() override {
    std::vector<Member> members;
    {
      MutexLock lk(mu_);
      if (closed_) return;
      closed_ = true;
      members.swap(members_);
    }
    for (const auto& m : members) {
      auto now = readProc(m.pid);
      if (now && (!m.start_time || now->start_time != *m.start_time)) {
        // The id names another process now. The system reuses an id only once no
        // process has it as session or group id, so nothing of the member is left.
        continue;
      }
      // A member that has been reaped: only its descendants can carry its session or
      // group, and those are the host's children or theirs. Without children there is
      // nothing to look for, and the walk through every process is saved.
      if (!now && detail::hostHasNoChildren()) continue;
      // The spawner made the member a session leader: its session and group carry
      // its id, and keep it after the member itself is gone.
      auto killed = stopAndKill([&](const ProcInfo& p) {
        return p.pid == m.pid || p.session == m.pid || p.pgrp == m.pid;
      });
      reapKilled(killed);
    }
  }

 private:
  struct Member {
    pid_t pid;
    // Tells the member from a later process with its id; unknown when the member
    // had ended before it was assigned.
    std::optional<unsigned long long> start_time;
  };
  Mutex mu_;
  bool closed_ VQ_GUARDED_BY(mu_) = false;
  std::vector<Member> members_ VQ_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Job> newKillOnCloseJob() { return std::make_unique<PosixJob>(); }

Status killProcessTree(int pid) {
  if (pid <= 0 || !readProc(pid)) {
    return Error("killProcessTree: process " + std::to_string(pid) + " not found");
  }
  auto killed = stopAndKill([&](const ProcInfo& p) { return p.pid == pid; });
  reapKilled(killed);
  return Ok();
}

}  // namespace vq::execpty
