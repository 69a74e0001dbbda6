// The command runner with real processes. The production command line is PowerShell's
// (checked byte for byte by the shared tests); here cmd.exe stands in for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/execpty/command.h"
#include "internal/execpty/windows_test_util.h"

namespace vq::execpty {
namespace {

struct Outcome {
  std::int64_t status;
  std::string out, err;
};

Outcome run(std::string_view script, std::string shell = "cmd.exe") {
  Outcome r{};
  CommandOptions options;
  options.shell = std::move(shell);
  r.status = RunCommand(
      Context(), script, {},
      [&](std::string_view d) {
        r.out.append(d);
        return Ok();
      },
      [&](std::string_view d) {
        r.err.append(d);
        return Ok();
      },
      options);
  return r;
}

TEST(WindowsCommand, ExitCodesAndOutput) {
  struct Case {
    const char* script;
    std::int64_t status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
  for (const auto& c : cases) EXPECT_EQ(run(c.script).status, c.status) << c.script;
  Outcome hello = run("echo hello");
  EXPECT_EQ(hello.status, 0);
  EXPECT_EQ(hello.out, "hello\r\n");
}

TEST(WindowsCommand, MissingProgramIs126WithTheReason) {
  Outcome r = run("exit 0", "no-such-program-vq.exe");
  EXPECT_EQ(r.status, 126);
  EXPECT_FALSE(r.err.empty());
}

// The names of the command script files in the temporary directory.
std::set<std::wstring> scriptFiles() {
  std::set<std::wstring> names;
  wchar_t dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return names;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((std::wstring(dir, n) + L"vq-exec-*.ps1").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(d.cFileName);
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return names;
}

TEST(WindowsCommand, PowerShellOffThePathIs126AndLeavesNoScriptFile) {
  auto before = scriptFiles();
  testing::ScopedPath path(L"C:\\vq-no-such-dir");
  // The inline form, and the file form: its file is written, then the start fails.
  for (std::size_t size : {std::size_t{16209}, std::size_t{16210}}) {
    SCOPED_TRACE(size);
    Outcome r = run(std::string(size, '#'), /*shell=*/"");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "exec: \"powershell.exe\": executable file not found in %PATH%\n");
    EXPECT_EQ(scriptFiles(), before);
  }
}

TEST(WindowsCommand, CancelEndsTheTreeAndIsNoSuccess) {
  auto before = testing::processesNamed(L"ping.exe");
  auto [ctx, cancel] = WithCancel(Context());
  CommandOptions options;
  options.shell = "cmd.exe";
  std::string out;
  // cmd.exe would go on to "exit 0" if only the ping were killed.
  std::int64_t st = RunCommand(
      ctx, "echo started& ping -n 60 127.0.0.1 >nul& exit 0", {},
      [&, c = cancel](std::string_view d) {
        out.append(d);
        if (out.find("started") != std::string::npos) c();
        return Ok();
      },
      {}, options);
  EXPECT_NE(st, 0) << out;
  EXPECT_TRUE(testing::eventually([&] {
    for (DWORD pid : testing::processesNamed(L"ping.exe")) {
      if (std::find(before.begin(), before.end(), pid) == before.end() && testing::running(pid)) {
        return false;
      }
    }
    return true;
  })) << "the ping outlived the cancelled command";
}

TEST(WindowsCommand, BackgroundChildEndsWithTheRun) {
  auto before = testing::processesNamed(L"ping.exe");
  // The ping inherits the output pipe and holds it open past the grace: that run
  // reports 125, and closing its job must still end the ping.
  Outcome r = run("start /b ping -n 60 127.0.0.1 >nul & exit 0");
  EXPECT_EQ(r.status, 125);
  EXPECT_TRUE(testing::eventually([&] {
    for (DWORD pid : testing::processesNamed(L"ping.exe")) {
      if (std::find(before.begin(), before.end(), pid) == before.end() && testing::running(pid)) {
        return false;
      }
    }
    return true;
  })) << "a ping started by the command outlived it";
}

}  // namespace
}  // namespace vq::execpty
