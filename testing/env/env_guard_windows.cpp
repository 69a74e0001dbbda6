#include <windows.h>

#include "internal/base/sys_error.h"
#include "testing/env/env_guard.h"

namespace vq::testing {

std::optional<std::string> EnvGuard::get(const std::string& name) {
  std::wstring wname = ToWide(name).value_or(std::wstring());
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  buf.resize(GetEnvironmentVariableW(wname.c_str(), buf.data(), n));
  return FromWide(buf);
}

void EnvGuard::put(const std::string& name, const char* value) {
  std::wstring wname = ToWide(name).value_or(std::wstring());
  if (value == nullptr) {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    return;
  }
  std::wstring wvalue = ToWide(value).value_or(std::wstring());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

}  // namespace vq::testing
