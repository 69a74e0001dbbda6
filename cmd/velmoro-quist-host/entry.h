// What the program entry needs from the system, apart from the window: its own
// arguments and path, and the built-in invitation beside it.
#pragma once

#include <string>
#include <vector>

namespace vq::entry {

// The arguments after the program name, in UTF-8 (on Windows from the wide command
// line, so that paths outside the ANSI code page survive).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The running executable's path as the system reports it, in UTF-8; empty when it
// cannot be determined.
std::string ExecutablePath();

// The first of <exe dir>/invite.json, <exe dir>/../Resources/invite.json and the
// relative "invite.json" (working directory) that is a regular file after following
// symbolic links; the first two are skipped when `executable_path` is empty. Empty
// when none qualifies. A directory of that name, a missing file or one that cannot
// be examined is passed over; a broken file is not.
std::string FindBuiltinInvitation(const std::string& executable_path);

}  // namespace vq::entry
