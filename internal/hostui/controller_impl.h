// Internals shared by the controller's source files; not for other modules.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/hostui/controller.h"

namespace vq::hostui {

// The invitation in use and what intake built from it. Replaced as a whole, under the
// controller's lock, only while no session runs; a session keeps its own reference,
// so its tasks read it without the lock.
struct InviteRuntime {
  std::string alias;
  std::string peerID;
  std::string expiresAt;
  std::string stateDir;
  std::string stateFile;
};

// Platform layer (paths_posix.cpp, paths_windows.cpp).
// The per-user roaming configuration directory.
Result<std::string> userConfigDir();
// The user's home directory, where the terminal, commands and SFTP start.
Result<std::string> userHomeDir();
// "hh:mm:ss" of an instant in the computer's local time zone.
std::string localClockText(std::chrono::system_clock::time_point t);

// The platform's path join, cleaned lexically.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vq::hostui
