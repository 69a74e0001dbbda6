// The Windows program's resources as Windows reads them: the version information in
// Chinese, the manifest that keeps it unelevated and sharp on scaled screens, and the
// icon the window and Explorer show.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "testing/winresources/win_resources.h"

namespace {

using vq::testing::VersionString;

std::wstring programPath() { return vq::testing::WindowsProgramPath(VQ_HOST_EXE); }

TEST(ProgramResources, VersionInformationInChinese) {
  std::vector<char> info;
  ASSERT_NO_FATAL_FAILURE(vq::testing::ReadVersionInfo(programPath(), &info));
  EXPECT_EQ(VersionString(info, L"ProductName"), L"velmoro-quist host");
  EXPECT_EQ(VersionString(info, L"ProductVersion"), L"" VQ_VERSION);
  EXPECT_EQ(VersionString(info, L"FileDescription"), L"临时远程协助（经用户同意、限时的远程协助）");
  EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"velmoro-quist-host.exe");
}

TEST(ProgramResources, ManifestAndIcon) {
  HMODULE m = LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(FindResourceW(m, L"IDI_ICON1", MAKEINTRESOURCEW(14)), nullptr)
      << "no icon";  // RT_GROUP_ICON
  std::string manifest;
  ASSERT_NO_FATAL_FAILURE(vq::testing::ReadManifest(m, &manifest));
  for (const char* want : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                           "PerMonitorV2", "true/pm", "Microsoft.Windows.Common-Controls"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  FreeLibrary(m);
}

}  // namespace
