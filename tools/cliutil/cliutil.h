// Small pieces shared by the command-line tools: durations as people write them,
// files that hold secrets, and the SHA-256 that the relay keeps of every token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::cliutil {

// "1500ms", "15s", "10m", "2h", "1d"; a bare number counts as seconds. Positive,
// and at most 36500 days, so that now + duration still fits the clocks.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Writes atomically with mode 0600 (the directory is made 0700 when missing).
Status WriteSecretFile(const std::string& path, std::string_view data);
// Refuses a file that others can read or write: a secret left open is no secret.
Result<std::string> ReadSecretFile(const std::string& path);
Result<std::string> ReadFile(const std::string& path);

// Lower-case hex SHA-256 of a token: what is kept in place of the token itself.
std::string TokenDigest(std::string_view token);

// The absolute form of a path (the current directory joined in front when relative).
std::string AbsolutePath(const std::string& path);

}  // namespace vq::cliutil
