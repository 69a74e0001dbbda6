// The user's directories, local time and file reading: the platform layer of the
// controller (paths_posix.cpp, paths_windows.cpp), and the path join (intake.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::hostui {

// Platform layer (paths_posix.cpp, paths_windows.cpp).
// An environment variable as UTF-8 (on Windows read as UTF-16, so that a path outside
// the system code page survives); empty when unset.
std::string envVar(const char* name);
// The per-user roaming configuration directory.
Result<std::string> userConfigDir();
// The user's home directory, where the terminal, commands and SFTP start.
Result<std::string> userHomeDir();
// Makes a write to a peer that has gone (a relay connection reset during a TLS
// handshake, a command that closed its input) fail with EPIPE instead of ending the
// whole program through SIGPIPE. Leaves a handler that someone else installed alone;
// children start with default dispositions again. Nothing to do on Windows.
void ignoreBrokenPipes();
// "hh:mm:ss" of an instant in the computer's local time zone.
std::string localClockText(std::chrono::system_clock::time_point t);

// Reads a file, at most `limit` bytes of it; errors as "open PATH: reason".
Result<std::string> readFileAtMost(const std::string& path, std::size_t limit);

// The platform's path join, cleaned lexically.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vq::hostui
