#include <windows.h>

#include "internal/hostui/toolkit_settings.h"

namespace vq::hostui {
namespace {

const wchar_t* const kOrganization = L"Software\\QtProject";
const wchar_t* const kDefaults = L"Software\\QtProject\\OrganizationDefaults";

bool keyExists(const wchar_t* path) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Removes the key when it has neither values nor subkeys.
void removeIfEmpty(const wchar_t* path) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD subkeys = 0;
  DWORD values = 0;
  LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) RegDeleteKeyW(HKEY_CURRENT_USER, path);
}

}  // namespace

ToolkitSettingsUntouched::ToolkitSettingsUntouched() : existed_(keyExists(kOrganization)) {}

ToolkitSettingsUntouched::~ToolkitSettingsUntouched() {
  if (existed_) return;
  removeIfEmpty(kDefaults);
  removeIfEmpty(kOrganization);
}

}  // namespace vq::hostui
