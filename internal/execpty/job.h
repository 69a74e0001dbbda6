// Kill-on-close jobs: the processes an operator starts end with the terminal or the
// command that started them.
//
// On Windows a job is a job object created with KILL_ON_JOB_CLOSE: closing it, or the
// host process ending in any way, terminates every process in it. On POSIX every
// process the host spawns runs under a job root of its own, a small process that is
// its parent and the subreaper of all it leaves behind (daemons that left its session
// included); a job is the roots of the processes assigned to it, and closing it kills
// everything under them. A root also kills everything under it when the host ends,
// however it ends.
#pragma once

#include <memory>

#include "internal/base/result.h"

namespace vq::execpty {

class Job {
 public:
  virtual ~Job() = default;
  // Puts a running process into the job; processes it starts afterwards belong to the
  // job too. Does nothing once the job is closed or for a pid that is not above 0 (on
  // POSIX: not a process the host spawned).
  virtual void assignPID(int pid) = 0;
  // Ends every process in the job. A second call does nothing. Safe from any thread,
  // also while another thread assigns.
  virtual void close() = 0;
};

// A new job, or nullptr when the system refuses one: callers go on without it.
std::unique_ptr<Job> newKillOnCloseJob();

// Ends a process and all its descendants (taskkill /T /F on Windows; SIGKILL to the
// process and the descendants found in /proc on POSIX). An error when the process does
// not exist (any more) or the kill could not run.
Status killProcessTree(int pid);

}  // namespace vq::execpty
