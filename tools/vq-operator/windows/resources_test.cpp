// vq-operator.exe's resources as Windows reads them: the version information, and the
// manifest that keeps it unelevated with UTF-8 as its code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "testing/winresources/win_resources.h"

namespace {

using vq::testing::VersionString;

std::wstring programPath() { return vq::testing::WindowsProgramPath(VQ_OPERATOR_EXE); }

TEST(OperatorResources, VersionInformation) {
  std::vector<char> info;
  ASSERT_NO_FATAL_FAILURE(vq::testing::ReadVersionInfo(programPath(), &info));
  EXPECT_EQ(VersionString(info, L"ProductVersion"), L"" VQ_VERSION);
  EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"vq-operator.exe");
  EXPECT_EQ(VersionString(info, L"FileDescription"), L"远程协助帮助台工具（vq-operator）");
}

TEST(OperatorResources, ManifestUnelevatedAndUtf8) {
  HMODULE m = LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  std::string manifest;
  ASSERT_NO_FATAL_FAILURE(vq::testing::ReadManifest(m, &manifest));
  for (const char* want : {"level=\"asInvoker\"", "<activeCodePage", ">UTF-8</activeCodePage>",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  FreeLibrary(m);
}

}  // namespace
