// The toolkit's read of its settings leaves no registry key behind. The tests run in
// a scratch Wine prefix; on a machine whose user already has the toolkit's key they
// stand aside rather than touch it.
#include <gtest/gtest.h>
#include <windows.h>

#include "internal/hostui/toolkit_settings.h"

namespace vq::hostui {
namespace {

const wchar_t* const kOrganization = L"Software\\QtProject";
const wchar_t* const kDefaults = L"Software\\QtProject\\OrganizationDefaults";

bool exists(const wchar_t* path) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// What the toolkit's registry reader does on a read: creates the key it would write to.
HKEY createAsTheToolkitReads() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kDefaults, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

void removeAll() { RegDeleteTreeW(HKEY_CURRENT_USER, kOrganization); }

class ToolkitSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (exists(kOrganization)) GTEST_SKIP() << "this user has the toolkit's settings already";
  }
  void TearDown() override {
    if (!IsSkipped()) removeAll();
  }
};

TEST_F(ToolkitSettingsTest, KeysMadeByAReadAreRemoved) {
  {
    ToolkitSettingsUntouched untouched;
    RegCloseKey(createAsTheToolkitReads());
    EXPECT_TRUE(exists(kDefaults));
  }
  EXPECT_FALSE(exists(kDefaults));
  EXPECT_FALSE(exists(kOrganization));
}

TEST_F(ToolkitSettingsTest, WhatHoldsAValueOrWasThereBeforeStays) {
  {
    ToolkitSettingsUntouched untouched;
    HKEY key = createAsTheToolkitReads();
    DWORD one = 1;
    RegSetValueExW(key, L"stored", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
  }
  EXPECT_TRUE(exists(kDefaults));
  removeAll();

  RegCloseKey(createAsTheToolkitReads());  // there before
  {
    ToolkitSettingsUntouched untouched;
    RegCloseKey(createAsTheToolkitReads());
  }
  EXPECT_TRUE(exists(kDefaults));
}

}  // namespace
}  // namespace vq::hostui
