// vq-operator.exe's resources as Windows reads them: the version information, and the
// manifest that keeps it unelevated with UTF-8 as its code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// The program's path as Windows names it (the build gives the build machine's path).
std::wstring programPath() {
  std::string p = VQ_OPERATOR_EXE;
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

TEST(OperatorResources, VersionInformation) {
  const std::wstring exe = programPath();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  EXPECT_EQ(versionString(info, L"ProductVersion"), L"" VQ_VERSION);
  EXPECT_EQ(versionString(info, L"OriginalFilename"), L"vq-operator.exe");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"远程协助帮助台工具（vq-operator）");
}

TEST(OperatorResources, ManifestUnelevatedAndUtf8) {
  HMODULE m = LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(r, nullptr) << "no manifest";
  const char* text = static_cast<const char*>(LockResource(LoadResource(m, r)));
  std::string manifest(text, SizeofResource(m, r));
  for (const char* want : {"level=\"asInvoker\"", "<activeCodePage", ">UTF-8</activeCodePage>",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
  FreeLibrary(m);
}

}  // namespace
