// What the host and a job root say to each other over the root's control socket.
//
// A job root is a small program of its own (job_root_main_posix.cpp), started by the
// host for every process it spawns. It starts that one process as its child, is a
// child subreaper, so that everything the process leaves behind, daemons that called
// setsid included, is re-parented to the root and nothing else, and kills all of it
// when the host asks or when the host goes (the control socket ends).
//
// The root is started with:
//   fds 0, 1, 2   the process's standard streams
//   fd 3          the root's end of the control socket (SOCK_SEQPACKET)
//   argv          "vq-job-root", flags ("t": make fd 0 the controlling terminal,
//                 "-": none), the working directory ("" for the host's), the program's
//                 absolute path, then the program's argv
//   environment   the process's
#pragma once

#include <cstdint>

namespace vq::execpty::detail::jobroot {

// Root to host, one message per packet.
struct Report {
  enum Kind : std::int32_t {
    kStarted = 1,  // value: the process id
    kFailed = 2,   // value: errno of the start (the root then exits)
    kExited = 3,   // value: the exit code, or minus the signal that killed the process;
                   // it stays a zombie, its id taken, until kRelease
    kDone = 4,     // everything under the root has been killed and reaped (then exit)
  };
  std::int32_t kind;
  std::int32_t value;
};

// Host to root, one byte per command. The end of the socket means kKill.
inline constexpr char kRelease = 'r';  // the host has taken the exit: reap the process
inline constexpr char kKill = 'k';     // kill and reap everything under the root, then exit

}  // namespace vq::execpty::detail::jobroot
