#include <cstdlib>

#include "internal/sshcore/session.h"

namespace vq::sshcore {

Result<std::string> UserHomeDir() {
  if (const char* home = std::getenv("USERPROFILE"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  return Error("%USERPROFILE% is not defined");
}

}  // namespace vq::sshcore
