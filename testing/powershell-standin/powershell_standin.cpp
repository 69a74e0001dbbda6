// A stand-in for powershell.exe in the end-to-end test under Wine, whose own
// powershell.exe is a stub that prints nothing and exits 0. It accepts exactly the
// command lines the host uses and runs the script with cmd.exe, so the test's
// commands are written for cmd.exe:
//   -NoLogo -NoProfile                                   the terminal's shell
//   -NoLogo -NoProfile -NonInteractive -OutputFormat Text -Command "& ([ScriptBlock]::
//     Create([System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('B64'))))"
//   -NoLogo -NoProfile -NonInteractive -OutputFormat Text -ExecutionPolicy Bypass
//     -File PATH                                         (UTF-8 with BOM)
// The script must begin with the host's PowerShell preamble, which is dropped.
// Anything else is refused with status 64. Never shipped: tests only.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/base64url.h"
#include "internal/execpty/command.h"

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "powershell stand-in: %s\n", why.c_str());
  return 64;
}

// Starts cmd.exe with the given arguments and the given standard handles; returns its
// exit status.
int runCmd(const std::wstring& args, HANDLE in, HANDLE out, HANDLE err) {
  std::wstring line = L"cmd.exe " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return refuse("cannot start cmd.exe");
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

HANDLE inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  return dup;
}

// The script after the preamble, run from a batch file.
int runScript(std::string text) {
  const std::string_view preamble = vq::execpty::kPowerShellPreamble;
  if (text.rfind(preamble, 0) != 0) return refuse("the script lacks the host's preamble");
  text.erase(0, preamble.size());
  wchar_t dir[MAX_PATH + 1];
  wchar_t file[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH, dir) == 0 || GetTempFileNameW(dir, L"vqs", 0, file) == 0) {
    return refuse("no temporary file");
  }
  std::wstring batch = std::wstring(file) + L".cmd";
  DeleteFileW(file);
  {
    std::ofstream f(std::filesystem::path(batch), std::ios::binary);
    f << "@echo off\r\n" << text << "\r\n";
  }
  int code = runCmd(L"/d /c \"" + batch + L"\"", inheritable(GetStdHandle(STD_INPUT_HANDLE)),
                    inheritable(GetStdHandle(STD_OUTPUT_HANDLE)),
                    inheritable(GetStdHandle(STD_ERROR_HANDLE)));
  DeleteFileW(batch.c_str());
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(utf8(argv[i]));
  const std::vector<std::string> shell = {"-NoLogo", "-NoProfile"};
  const std::vector<std::string> oneShot = {"-NoLogo", "-NoProfile", "-NonInteractive",
                                            "-OutputFormat", "Text"};
  if (a == shell) {
    // The terminal's shell. cmd.exe given the console handles this process inherited
    // ends at once under Wine; freshly opened ones it keeps.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return refuse("no console");
    return runCmd(L"/Q", in, out, out);
  }
  if (a.size() == oneShot.size() + 2 && std::equal(oneShot.begin(), oneShot.end(), a.begin()) &&
      a[5] == "-Command") {
    const std::string head =
        "& ([ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString([Convert]::"
        "FromBase64String('";
    const std::string tail = "'))))";
    const std::string& c = a[6];
    if (c.size() < head.size() + tail.size() || c.rfind(head, 0) != 0 ||
        c.compare(c.size() - tail.size(), tail.size(), tail) != 0) {
      return refuse("not the host's -Command form");
    }
    auto text = vq::base64std::Decode(c.substr(head.size(), c.size() - head.size() - tail.size()));
    if (!text) return refuse("bad Base64");
    return runScript(*text);
  }
  if (a.size() == oneShot.size() + 4 && std::equal(oneShot.begin(), oneShot.end(), a.begin()) &&
      a[5] == "-ExecutionPolicy" && a[6] == "Bypass" && a[7] == "-File") {
    std::ifstream f(std::filesystem::path(wide(a[8])), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    if (text.rfind("\xEF\xBB\xBF", 0) != 0)
      return refuse("the script file lacks its byte order mark");
    return runScript(text.substr(3));
  }
  std::string all;
  for (const auto& s : a) all += " [" + s + "]";
  return refuse("unexpected arguments:" + all);
}
