// What the host, the job roots and their zygote say to each other.
//
// A job root is a small process of its own (job_root_main_posix.cpp), one for every
// process the host spawns. It starts that one process as its child, is a child
// subreaper, so that everything the process leaves behind, daemons that called setsid
// included, is re-parented to the root and nothing else, and kills all of it when the
// host asks or when the host goes (the control socket ends).
//
// Roots are forked by the zygote, the same program started once by the host, so that
// neither the host nor anything of its size is copied for a start:
//   zygote    fds 0..2 /dev/null, fd 3 its end of a SOCK_SEQPACKET socket to the host;
//             no arguments, no environment. It ends when the host's end does.
//   request   one packet of one byte carrying four descriptors (SCM_RIGHTS): the
//             process's standard input, output and error, and the root's end of a new
//             SOCK_STREAM control socket. The zygote forks a root with those as its
//             fds 0..3.
//   spec      the host then writes to the control socket a 32-bit length (host order)
//             and as many bytes of NUL-ended strings: the flags ("t": make fd 0 the
//             controlling terminal, "-": none), the working directory ("" for the
//             host's), the program's absolute path, the count of arguments in
//             decimal, the arguments (argv[0] first), the count of environment
//             entries, the entries ("NAME=value").
// Then the root reports, and the host commands, as below.
//
// The zygote and the roots are not dumpable, so the processes under them cannot trace
// them or take their descriptors. What they can still do to a process of their own
// user, stop or kill it, the design survives: the host bounds every wait for a root
// and kills a root that does not answer, with everything under it, itself; the zygote
// is the subreaper of the roots and kills whatever a killed root leaves behind; and
// when the host goes, the zygote kills everything under it, stopped roots included.
//
// A root whose process has ended with nothing left under it says kDone and waits for
// another request on its control socket: kStart, carrying the three streams
// (SCM_RIGHTS), followed by a spec as above. So the host keeps a few such roots and
// starts most processes without a fork of anything but the process itself.
#pragma once

#include <cstdint>

namespace vq::execpty::detail::jobroot {

// Root to host, one message per packet.
struct Report {
  enum Kind : std::int32_t {
    kStarted = 1,      // value: the process id
    kFailed = 2,       // value: errno of the start (the root then exits)
    kExited = 3,       // value: the exit code, or minus the signal that killed the process;
                       // it stays a zombie, its id taken, until kRelease
    kDone = 4,         // everything under the root has ended and been reaped: the root
                       // takes the next kStart (or exits when the control socket ends)
    kExitedAlone = 5,  // kExited, with nothing else under the root: no kDone follows,
                       // and after kRelease (or kKill) the root takes the next kStart
    kRoot = 6,         // value: the root's own process id, with a pidfd of it along
                       // (SCM_RIGHTS) where the kernel has them; said once, first
  };
  std::int32_t kind;
  std::int32_t value;
};

// Host to root, one byte per command. The end of the socket means: kill and reap
// everything under the root, then exit.
inline constexpr char kRelease = 'r';  // the host has taken the exit: reap the process
inline constexpr char kKill = 'k';     // kill and reap everything under the root, then kDone
inline constexpr char kStart = 's';    // a new process, once kDone has been said

}  // namespace vq::execpty::detail::jobroot
