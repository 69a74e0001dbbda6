#include <cstdlib>

#include "testing/env/env_guard.h"

namespace vq::testing {

std::optional<std::string> EnvGuard::get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void EnvGuard::put(const std::string& name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value, 1);
  }
}

}  // namespace vq::testing
