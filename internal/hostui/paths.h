// The controller's platform layer (paths_posix.cpp, paths_windows.cpp): the roaming
// configuration directory, broken pipes, local time and file reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/result.h"

namespace vq::hostui {

// The per-user roaming configuration directory.
Result<std::string> userConfigDir();
// Makes a write to a peer that has gone (a relay connection reset during a TLS
// handshake, a command that closed its input) fail with EPIPE instead of ending the
// whole program through SIGPIPE. Leaves a handler that someone else installed alone;
// children start with default dispositions again. Nothing to do on Windows.
void ignoreBrokenPipes();
// "hh:mm:ss" of an instant in the computer's local time zone.
std::string localClockText(std::chrono::system_clock::time_point t);

// Reads a file, at most `limit` bytes of it; errors as "open PATH: reason".
Result<std::string> readFileAtMost(const std::string& path, std::size_t limit);

}  // namespace vq::hostui
