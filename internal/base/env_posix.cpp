#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/base/env.h"

namespace vq::env {

std::string Get(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

Result<std::string> UserHomeDir() {
  if (std::string h = Get("HOME"); !h.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error("$HOME is not defined");
}

}  // namespace vq::env
