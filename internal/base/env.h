// What the program learns from its environment: variables, and the user's home
// directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::env {

// An environment variable as UTF-8; empty when unset. On Windows it is read in
// UTF-16, so that a value outside the system code page (a user name in Chinese in a
// path) survives.
std::string Get(std::string_view name);

// The user's home directory, where the terminal, commands and SFTP start:
// %USERPROFILE% on Windows; $HOME, else the password database's entry, on POSIX.
Result<std::string> UserHomeDir();

}  // namespace vq::env
