// An environment variable set or unset for a test and restored when the object goes.
//
//   vq::testing::EnvGuard home("HOME", "/tmp/somewhere");   // set
//   vq::testing::EnvGuard none("VELMORO_QUIST_HOST_HOME", nullptr);  // unset
//   home.Set("/elsewhere");
//
// Names and values are UTF-8; on Windows they are set through the UTF-16 calls, so a
// value outside the system code page arrives whole.
#pragma once

#include <optional>
#include <string>

namespace vq::testing {

class EnvGuard {
 public:
  // Remembers the variable; changes nothing yet.
  explicit EnvGuard(const char* name);
  // Remembers the variable and sets it (nullptr: unsets it).
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets the variable; nullptr unsets it.
  void Set(const char* value);
  void Unset() { Set(nullptr); }

 private:
  // The system's calls (env_guard_posix.cpp, env_guard_windows.cpp).
  static std::optional<std::string> get(const std::string& name);
  static void put(const std::string& name, const char* value);

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vq::testing
