#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/sshcore/session.h"

namespace vq::sshcore {

Result<std::string> UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Error("cannot determine the home directory");
}

}  // namespace vq::sshcore
