// Small pieces shared by the command-line tools: durations as people write them,
// files that hold secrets, and the SHA-256 that the relay keeps of every token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/fs.h"
#include "internal/base/result.h"

namespace vq::cliutil {

// "1500ms", "15s", "10m", "2h", "1d"; a bare number counts as seconds. Positive,
// and at most 36500 days, so that now + duration still fits the clocks.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Writes atomically, readable by the user alone: mode 0600 on POSIX (the directory
// is made 0700 when missing), on Windows an ACL that grants the user alone and
// inherits nothing.
Status WriteSecretFile(const std::string& path, std::string_view data);
// Refuses a file that others can read or write: a secret left open is no secret.
Result<std::string> ReadSecretFile(const std::string& path);
// Paths are UTF-8 on every system.
Result<std::string> ReadFile(const std::string& path);

// Whether only the user (on Windows also the system and the administrators, whom the
// system's own tools accept) may read the file: Ok, or an error that says who else
// may and how to take it back.
Status CheckOwnerOnly(const std::string& path);
// Makes the file readable by the user alone (chmod 600; on Windows the ACL above).
Status MakeOwnerOnly(const std::string& path);

// Lower-case hex SHA-256 of a token: what is kept in place of the token itself.
std::string TokenDigest(std::string_view token);

// The absolute form of a path (internal/base/fs.h).
using fs::AbsolutePath;

}  // namespace vq::cliutil
