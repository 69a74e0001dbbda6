// The Windows command lines read back by the system's own parser, as the proxy's C
// runtime and ssh.exe read theirs.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <shellapi.h>

#include "internal/base/sys_error.h"
#include "tools/vq-operator/ssh_command.h"

namespace vq::opclient {
namespace {

std::vector<std::string> Split(const std::string& line) {
  int n = 0;
  // A program name first: CommandLineToArgvW reads the first word by other rules.
  wchar_t** w = ::CommandLineToArgvW(ToWide("x.exe " + line)->c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(FromWide(w[i]));
  ::LocalFree(w);
  return out;
}

std::string UndoPercent(std::string s) {
  for (std::size_t at = 0; (at = s.find("%%", at)) != std::string::npos; ++at) s.erase(at, 1);
  return s;
}

TEST(SshCommandWindowsTest, TheSystemSplitsTheLinesBack) {
  const std::vector<std::string> args = {"C:\\Program Files\\vq\\vq-operator.exe",
                                         "C:\\Users\\张 三\\AppData\\Roaming\\vq-operator",
                                         "D:\\help desk\\",
                                         "say \"hi\"",
                                         "a\\\\\"b\\",
                                         "",
                                         "100%",
                                         std::string(300, 'L') + " x"};
  EXPECT_EQ(Split(WindowsCommandLine(args)), args);
  for (const std::string& dir : args) {
    if (dir.empty()) continue;
    auto line = ProxyCommand("C:\\Program Files\\vq\\vq-operator.exe", dir, SshFlavor::windows);
    ASSERT_TRUE(line) << line.error().message();
    // Split after ssh's own "%%" -> "%"; the program's path is the first word.
    int n = 0;
    wchar_t** w = ::CommandLineToArgvW(ToWide(UndoPercent(*line))->c_str(), &n);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(FromWide(w[i]));
    ::LocalFree(w);
    EXPECT_EQ(got, (std::vector<std::string>{"C:\\Program Files\\vq\\vq-operator.exe", "proxy",
                                             "--dir", dir}))
        << *line;
  }
}

}  // namespace
}  // namespace vq::opclient
