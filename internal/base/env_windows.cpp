#include <windows.h>

#include <string>

#include "internal/base/env.h"
#include "internal/base/sys_error.h"

namespace vq::env {

std::string Get(std::string_view name) {
  auto wname = ToWide(name);
  if (!wname || wname->empty()) return {};
  DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname->c_str(), buf.data(), n);
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return FromWide(buf);
}

Result<std::string> UserHomeDir() {
  std::string dir = Get("USERPROFILE");
  if (dir.empty()) return Error("%USERPROFILE% is not defined");
  return dir;
}

}  // namespace vq::env
