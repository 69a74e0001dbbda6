// The Windows program's resources as Windows reads them: the version information in
// Chinese, the manifest that keeps it unelevated and sharp on scaled screens, and the
// icon the window and Explorer show.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// The program's path as Windows names it (the build gives the build machine's path).
std::wstring programPath() {
  std::string p = VQ_HOST_EXE;
  std::wstring w;
  if (!p.empty() && p[0] == '/') w = L"Z:";  // Wine's drive for the host's root
  for (char c : p) w += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT len = 0;
  std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len)) return {};
  return std::wstring(value, len > 0 ? len - 1 : 0);
}

TEST(ProgramResources, VersionInformationInChinese) {
  const std::wstring exe = programPath();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  EXPECT_EQ(versionString(info, L"ProductName"), L"velmoro-quist host");
  EXPECT_EQ(versionString(info, L"ProductVersion"), L"" VQ_VERSION);
  EXPECT_EQ(versionString(info, L"FileDescription"), L"临时远程协助（经用户同意、限时的远程协助）");
  EXPECT_EQ(versionString(info, L"OriginalFilename"), L"velmoro-quist-host.exe");
}

TEST(ProgramResources, ManifestAndIcon) {
  HMODULE m = LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(FindResourceW(m, L"IDI_ICON1", MAKEINTRESOURCEW(14)), nullptr)
      << "no icon";                                                       // RT_GROUP_ICON
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(r, nullptr) << "no manifest";
  const char* text = static_cast<const char*>(LockResource(LoadResource(m, r)));
  std::string manifest(text, SizeofResource(m, r));
  for (const char* want : {"level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                           "PerMonitorV2", "true/pm", "Microsoft.Windows.Common-Controls"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  FreeLibrary(m);
}

}  // namespace
