// The terminal on a real pseudo console. PowerShell does not exist under the emulator
// the tests run in, so the console runs cmd.exe through the test-only shell option.
#include <gtest/gtest.h>

#include "internal/execpty/terminal.h"
#include "internal/execpty/windows_test_util.h"

namespace vq::execpty {
namespace {

using namespace std::chrono_literals;

bool readUntil(SubscriberQueue& q, std::string& seen, std::string_view needle) {
  auto [ctx, cancel] = WithTimeout(Context(), 30s);
  while (seen.find(needle) == std::string::npos) {
    auto chunk = q.Next(ctx);
    if (!chunk) return false;
    seen += *chunk;
  }
  return true;
}

TEST(WindowsTerminal, TypedCommandAnswersAndCloseEndsIt) {
  TerminalOptions options;
  options.shell = "cmd.exe /Q";
  Terminal term(newKillOnCloseJob(), options);
  auto att = term.Attach(24, 80);
  ASSERT_TRUE(att.has_value()) << att.error().message();
  int shell = term.pid();
  ASSERT_GT(shell, 0);
  // Enter is "\r" on a console; the answer 42 appears only in the output, not the echo.
  ASSERT_TRUE(term.Write("set /a 6*7\r").has_value());
  std::string seen = att->history;
  ASSERT_TRUE(readUntil(*att->queue, seen, "42")) << seen;
  term.Resize(30, 100);
  ASSERT_TRUE(term.Write("echo still-here\r").has_value());
  ASSERT_TRUE(readUntil(*att->queue, seen, "still-here\r\n")) << seen;

  term.Close();
  EXPECT_TRUE(testing::eventually([&] { return !testing::running(static_cast<DWORD>(shell)); }));
  EXPECT_TRUE(att->queue->WaitClosed(10s));
  auto again = term.Attach(24, 80);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "terminal ended");
  EXPECT_FALSE(term.Write("x").has_value());
}

// A pseudo console keeps its output open after its last process has gone, until it is
// closed: a shell that exits by itself must still end the terminal, with the output it
// wrote before exiting delivered.
TEST(WindowsTerminal, ShellThatExitsByItselfEndsTheTerminal) {
  TerminalOptions options;
  options.shell = "cmd.exe /Q";
  Terminal term(newKillOnCloseJob(), options);
  auto att = term.Attach(24, 80);
  ASSERT_TRUE(att.has_value()) << att.error().message();
  int shell = term.pid();
  ASSERT_TRUE(term.Write("echo last-words& exit 3\r").has_value());
  std::string seen = att->history;
  ASSERT_TRUE(readUntil(*att->queue, seen, "last-words")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(testing::eventually([&] { return !testing::running(static_cast<DWORD>(shell)); }));
  EXPECT_TRUE(att->queue->WaitClosed(10s)) << "the terminal did not end with its shell";
  auto again = term.Attach(24, 80);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "terminal ended");
}

TEST(WindowsTerminal, PowerShellOffThePathFailsEachAttachAndStartsNothing) {
  testing::ScopedPath path(L"C:\\vq-no-such-dir");
  Terminal term(newKillOnCloseJob(), TerminalOptions{});
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed start is tried again
    auto att = term.Attach(24, 80);
    ASSERT_FALSE(att.has_value());
    EXPECT_EQ(att.error().message(),
              "exec: \"powershell.exe\": executable file not found in %PATH%");
  }
  EXPECT_EQ(term.pid(), 0);
  EXPECT_EQ(term.Write("x").error().message(), "terminal not started");
}

}  // namespace
}  // namespace vq::execpty
