// A Windows program's resources as Windows reads them, for the tests of what a build
// put into its .exe: the version information and the manifest. The readers fail the
// calling test (run them under ASSERT_NO_FATAL_FAILURE) when the resource is missing.
//
//   std::vector<char> info;
//   ASSERT_NO_FATAL_FAILURE(vq::testing::ReadVersionInfo(exe, &info));
//   EXPECT_EQ(vq::testing::VersionString(info, L"ProductVersion"), L"1.2.3");
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace vq::testing {

// A program's path as Windows names it, from the build machine's path the build gives.
inline std::wstring WindowsProgramPath(std::string_view build_path) {
  std::wstring w;
  if (!build_path.empty() && build_path[0] == '/') w = L"Z:";  // Wine's drive for the host's root
  for (char c : build_path) {
    w += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return w;
}

// The version information block of the program at `exe`.
inline void ReadVersionInfo(const std::wstring& exe, std::vector<char>* info) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  info->assign(size, 0);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info->data()));
}

// One value of that block's string table for Chinese (PRC), Unicode; empty when absent.
inline std::wstring VersionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT len = 0;
  std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len)) return {};
  return std::wstring(value, len > 0 ? len - 1 : 0);
}

// The manifest of a program loaded as a data file.
inline void ReadManifest(HMODULE program, std::string* manifest) {
  HRSRC r = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(r, nullptr) << "no manifest";
  const char* text = static_cast<const char*>(LockResource(LoadResource(program, r)));
  manifest->assign(text, SizeofResource(program, r));
}

}  // namespace vq::testing
