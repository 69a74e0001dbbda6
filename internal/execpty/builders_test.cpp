// The command lines of one-shot commands, byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/execpty/command.h"
#include "internal/execpty/winjob_layout.h"

namespace vq::execpty {
namespace {

// Written out again here rather than taken from the code under test.
const std::string kPreamble =
    "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; "
    "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); "
    "$OutputEncoding=[Console]::OutputEncoding;\n";

// Standard Base64 by OpenSSL, independent of ours.
std::string opensslBase64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(PowerShellCommand, PreambleIsFixed) {
  EXPECT_EQ(kPowerShellPreamble, kPreamble);
  EXPECT_EQ(kPowerShellPreamble.size(), 175u);
  EXPECT_EQ(kPowerShellPreamble.back(), '\n');
}

TEST(PowerShellCommand, InlineUpToTheBoundaryFileBeyond) {
  const std::string head = "Write-Output 'h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD'\n#";
  struct Case {
    const char* name;
    std::size_t script_size;
    bool file;
  };
  for (const Case& c :
       {Case{"short", head.size() + 1, false}, Case{"text of exactly 16384 bytes", 16209, false},
        Case{"one byte more", 16210, true}}) {
    SCOPED_TRACE(c.name);
    std::string script = head + std::string(c.script_size - head.size(), 'x');
    ASSERT_EQ(script.size(), c.script_size);
    auto cmd = buildPowerShellCommand(script);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->program, "powershell.exe");
    if (!c.file) {
      EXPECT_TRUE(cmd->script_file.empty());
      EXPECT_EQ(cmd->args,
                (std::vector<std::string>{
                    "-NoLogo", "-NoProfile", "-NonInteractive", "-OutputFormat", "Text", "-Command",
                    "& ([ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString([Convert]::"
                    "FromBase64String('" +
                        opensslBase64(kPreamble + script) + "'))))"}));
      cmd->cleanup();
      continue;
    }
    std::filesystem::path path(cmd->script_file);
    // The temporary folder may come with a trailing separator, as it does on Windows.
    std::filesystem::path tmp = std::filesystem::temp_directory_path();
    if (!tmp.has_filename()) tmp = tmp.parent_path();
    EXPECT_EQ(path.parent_path(), tmp);
    std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("vq-exec-", 0), 0u) << name;
    EXPECT_EQ(path.extension(), ".ps1");
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                                   "-OutputFormat", "Text", "-ExecutionPolicy",
                                                   "Bypass", "-File", cmd->script_file}));
    EXPECT_EQ(readFile(cmd->script_file), "\xEF\xBB\xBF" + kPreamble + script);
    cmd->cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(PowerShellCommand, EachScriptFileIsNew) {
  std::string big(20000, 'x');
  auto a = buildPowerShellCommand(big);
  auto b = buildPowerShellCommand(big);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->script_file, b->script_file);
  a->cleanup();
  b->cleanup();
}

TEST(ShellCommand, InlineUpToTheBoundaryFileBeyond) {
  std::string at = std::string(kMaxInlineScriptBytes, ':');
  auto inl = buildShellCommand(at, "/bin/sh");
  ASSERT_TRUE(inl);
  EXPECT_EQ(inl->program, "/bin/sh");
  EXPECT_EQ(inl->args, (std::vector<std::string>{"-c", at}));
  EXPECT_TRUE(inl->script_file.empty());

  auto file = buildShellCommand(at + ":", "/bin/sh");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->args, std::vector<std::string>{file->script_file});
  EXPECT_EQ(std::filesystem::path(file->script_file).extension(), ".sh");
  EXPECT_EQ(readFile(file->script_file), at + ":");
  file->cleanup();
  EXPECT_FALSE(std::filesystem::exists(file->script_file));

  auto nul = buildShellCommand(std::string("echo a\0b", 8), "/bin/sh");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "command contains a NUL byte");
}

TEST(WindowsCommandLine, QuotesAsTheRuntimeParses) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-NoLogo"}, "-NoLogo"},
      {{""}, "\"\""},
      {{"a b"}, "\"a b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\file"}, "C:\\dir\\file"},      // no quote: backslashes stay
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},  // doubled before the closing quote
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},            // backslash before a quote
      {{"x", "'y z'", "=+/"}, "x \"'y z'\" =+/"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(windowsCommandLine("powershell.exe", args), "powershell.exe " + want);
  }
  EXPECT_EQ(windowsCommandLine("taskkill.exe", {"/PID", "42", "/T", "/F"}),
            "taskkill.exe /PID 42 /T /F");
  EXPECT_EQ(windowsCommandLine("powershell.exe", powerShellInlineArgs("1")),
            "powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Text -Command "
            "\"& ([ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString([Convert]::"
            "FromBase64String('MQ=='))))\"");
}

TEST(WindowsAttributes, HiddenAndWithoutWindow) {
  SysProcAttr a = hiddenSysProcAttr();
  EXPECT_TRUE(a.hide_window);
  EXPECT_EQ(a.creation_flags, 0x08000000u);
  jobObjectExtendedLimitInformation info = killOnCloseLimits();
  EXPECT_EQ(info.BasicLimitInformation.LimitFlags, 0x2000u);
  EXPECT_EQ(info.JobMemoryLimit, 0u);
  if (sizeof(void*) == 8) {
    EXPECT_EQ(sizeof info, 144u);
  }
}

}  // namespace
}  // namespace vq::execpty
