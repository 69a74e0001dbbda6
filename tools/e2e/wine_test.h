// What the tests of Windows programs under Wine share: the Wine they run, what
// scripts/check-windows hands them through the environment, and the Wine user's
// profile folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vq::e2e {

inline constexpr const char* kWine = "/usr/lib/wine/wine64";

// An environment variable's value; empty when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The Wine user's profile folder (the one with AppData\Roaming) under $WINEPREFIX;
// empty when there is none (the caller fails: every check of it would pass vacuously).
inline std::filesystem::path FindWineHome() {
  namespace fs = std::filesystem;
  fs::path users = fs::path(Env("WINEPREFIX")) / "drive_c" / "users";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(users, ec)) {
    if (e.path().filename() != "Public" && fs::is_directory(e.path() / "AppData" / "Roaming"))
      return e.path();
  }
  return {};
}

}  // namespace vq::e2e
