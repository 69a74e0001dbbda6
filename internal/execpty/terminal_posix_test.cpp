// The terminal against real shells on a real pseudo terminal.
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <thread>

#include "internal/execpty/terminal.h"
#include "testing/processes/processes_posix.h"

namespace vq::execpty {
namespace {

using namespace std::chrono_literals;
using testing::Fifo;
using testing::TempDir;

class TerminalTest : public ::testing::Test {
 protected:
  // A plain shell in a clean environment: no rc files of this machine, nothing slow.
  TerminalOptions options(std::string shell = "/bin/sh") {
    TerminalOptions o;
    o.home = home_.path();
    o.shell = std::move(shell);
    o.env = std::vector<std::string>{"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "TERM=xterm",
                                     "LC_ALL=C.UTF-8", "SHELL=/bin/sh"};
    return o;
  }

  // Reads the queue into `seen` until it holds `needle`.
  static bool readUntil(SubscriberQueue& q, std::string& seen, std::string_view needle,
                        std::chrono::seconds bound = 20s) {
    auto [ctx, cancel] = WithTimeout(Context(), bound);
    while (seen.find(needle) == std::string::npos) {
      auto chunk = q.Next(ctx);
      if (!chunk) return false;
      seen += *chunk;
    }
    return true;
  }

  // Attaches until the history holds `needle`, then detaches: once the shell has
  // printed a mark after some output, all of that output has passed the pseudo
  // terminal. Polls with a bound; each look is one Attach.
  static bool waitForHistory(Terminal& term, std::string_view needle,
                             std::chrono::seconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      auto a = term.Attach(30, 120);
      if (!a) return false;
      term.Detach(a->queue);
      if (a->history.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // True once the shell's terminal holds a full raw-mode buffer of unread input.
  static bool eventuallyFull(int pid, std::chrono::seconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (testing::unreadTerminalInput(pid).value_or(0) < 4000) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static bool eventuallyTrue(const std::atomic<bool>& flag, std::chrono::seconds bound = 10s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!flag) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  TempDir home_;
};

// Output is seq's lines plus the shell's own (prompts, echoed input): every line that
// is a number must follow the one before, so nothing was lost or repeated. The first
// line is skipped, as it may be cut. Returns the first and the last number.
std::pair<long, long> consecutiveNumbers(const std::string& text) {
  long prev = -1;
  long first = -1;
  std::size_t pos = text.find("\r\n");
  if (pos == std::string::npos) return {-1, -1};
  for (pos += 2; pos < text.size();) {
    auto end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    long n = std::stol(line);
    if (prev < 0) {
      first = n;
    } else if (n != prev + 1) {
      ADD_FAILURE() << n << " follows " << prev;
      return {-1, -1};
    }
    prev = n;
  }
  return {first, prev};
}

TEST_F(TerminalTest, IsInteractiveAndResizes) {
  auto term = NewTerminal(nullptr, options());
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a) << a.error().message();
  std::string seen;
  ASSERT_TRUE(term->Write("echo $((6*7))\n"));
  ASSERT_TRUE(readUntil(*a->queue, seen, "42\r\n")) << seen;

  ASSERT_TRUE(term->Write("stty size\n"));
  ASSERT_TRUE(readUntil(*a->queue, seen, "30 120\r\n")) << seen;
  // A later attach with other dimensions leaves the running console as it is.
  term->Detach(a->queue);
  a = term->Attach(40, 100);
  ASSERT_TRUE(a);
  seen.clear();
  ASSERT_TRUE(term->Write("stty size; echo M$((1+1))\n"));
  ASSERT_TRUE(readUntil(*a->queue, seen, "M2\r\n")) << seen;
  EXPECT_NE(seen.find("30 120\r\n"), std::string::npos) << seen;

  term->Resize(40, 100);
  seen.clear();
  ASSERT_TRUE(term->Write("stty size\n"));
  ASSERT_TRUE(readUntil(*a->queue, seen, "40 100\r\n")) << seen;
  term->Close();
}

TEST_F(TerminalTest, StartsTheLoginShellInTheHomeDirectory) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string shell = pw->pw_shell;
  auto term = NewTerminal(nullptr, options(/*shell=*/""));
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a) << a.error().message();
  std::string seen;
  ASSERT_TRUE(term->Write("pwd; echo P$((2*3))\n"));
  ASSERT_TRUE(readUntil(*a->queue, seen, "P6")) << seen;
  EXPECT_NE(seen.find(home_.path() + "\r\n"), std::string::npos) << seen;
  // Read only once the shell has answered: a process that is still inside exec
  // shows an empty command line.
  std::ifstream cmdline("/proc/" + std::to_string(term->pid()) + "/cmdline");
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  EXPECT_EQ(argv0, "-" + shell.substr(shell.rfind('/') + 1));  // a login shell
}

TEST_F(TerminalTest, AnEnvironmentLargerThanASocketBufferReachesTheShell) {
  TerminalOptions o = options();
  // 1 MiB in all, in pieces below the kernel's limit for one entry.
  for (int i = 0; i < 8; ++i) {
    o.env->push_back("BIG" + std::to_string(i) + "=" + std::string(128 * 1024 - 16, 'a' + i));
  }
  auto term = NewTerminal(nullptr, o);
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a) << a.error().message();
  std::string seen;
  ASSERT_TRUE(term->Write("echo L${#BIG7}${BIG7%${BIG7#?}}E\n"));
  ASSERT_TRUE(readUntil(*a->queue, seen, "L" + std::to_string(128 * 1024 - 16) + "hE")) << seen;
}

TEST_F(TerminalTest, OneSubscriberAndTheErrorsOfEachState) {
  auto job = newKillOnCloseJob();
  ASSERT_NE(job, nullptr);
  auto term = NewTerminal(std::move(job), options());
  auto w = term->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "terminal not started");

  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  auto busy = term->Attach(30, 120);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "interactive_pty_busy");
  EXPECT_FALSE(a->queue->Closed());  // the first subscriber is untouched

  int pid = term->pid();
  term->Close();
  EXPECT_TRUE(a->queue->Closed());
  EXPECT_TRUE(testing::diesWithin(pid));
  auto ended = term->Attach(30, 120);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "terminal ended");
  EXPECT_EQ(term->Write("x").error().message(), "terminal not started");
  term->Close();  // again: nothing left to do
}

TEST_F(TerminalTest, WriteWithAContextGivesUpOnAShellThatReadsNoInput) {
  auto term = NewTerminal(newKillOnCloseJob(), options());
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  // Raw mode, and then nothing reads the terminal: input piles up until the pseudo
  // terminal holds no more and writes wait.
  ASSERT_TRUE(term->Write("stty raw -echo; echo rea''dy; exec sleep 600\n"));
  std::string seen;
  ASSERT_TRUE(readUntil(*a->queue, seen, "ready"));
  const std::string lots(4 << 20, 'k');  // far more than a pseudo terminal buffers

  struct Case {
    const char* name;
    bool cancel;  // fired by hand; otherwise by a deadline
  } cases[] = {{"cancelled while blocked", true}, {"deadline while blocked", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? WithCancel(Context()) : WithTimeout(Context(), 200ms);
    std::atomic<bool> returned{false};
    Result<std::size_t> got = std::size_t{0};
    std::thread writer([&, ctx = ctx] {
      got = term->Write(ctx, lots);
      returned = true;
    });
    if (c.cancel) {
      // The terminal is full (raw mode holds 4095 bytes): the write waits.
      EXPECT_TRUE(eventuallyFull(term->pid()));
      EXPECT_FALSE(returned);
      cancel();
    }
    bool gave_up = eventuallyTrue(returned);
    if (!gave_up) term->Close();  // frees the writer, so the test can end
    writer.join();
    ASSERT_TRUE(gave_up);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), c.cancel ? ErrCanceled : ErrDeadlineExceeded))
        << got.error().message();
  }
  // A context that has already fired writes nothing.
  auto [done, cancel_done] = WithCancel(Context());
  cancel_done();
  EXPECT_FALSE(term->Write(done, "x"));

  // Giving up harmed nothing: the shell runs on until Close.
  int pid = term->pid();
  EXPECT_GT(pid, 0);
  EXPECT_NE(testing::procState(pid).value_or('Z'), 'Z');
  term->Close();
  EXPECT_TRUE(testing::diesWithin(pid));
}

TEST_F(TerminalTest, NeverStartedTerminalClosesAtOnce) {
  auto term = NewTerminal(newKillOnCloseJob(), options());
  term->Close();
  EXPECT_EQ(term->Attach(30, 120).error().message(), "terminal ended");
}

TEST_F(TerminalTest, ShellExitEndsTheTerminal) {
  auto term = NewTerminal(nullptr, options());
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  ASSERT_TRUE(term->Write("exit\n"));
  std::string seen;
  EXPECT_FALSE(readUntil(*a->queue, seen, "never printed"));  // the queue ends
  EXPECT_TRUE(a->queue->Closed());
  EXPECT_EQ(term->Attach(30, 120).error().message(), "terminal ended");
}

TEST_F(TerminalTest, ReplaysTheLastMebibyteThenLiveOutput) {
  auto term = NewTerminal(nullptr, options());
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  term->Detach(a->queue);
  // About 1.8 MiB of numbered lines, a mark, a pause for a line of input, a few lines
  // more: few enough for any reader to keep up with, whatever the pieces.
  ASSERT_TRUE(term->Write(
      "seq 1 250000 | cat; echo S$((1+1)); read x; seq 250001 250010; echo E$((2+3))\n"));
  ASSERT_TRUE(waitForHistory(*term, "S2\r\n"));
  auto b = term->Attach(30, 120);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->history.size(), kHistoryCap);
  ASSERT_TRUE(term->Write("\n"));
  std::string live;
  ASSERT_TRUE(readUntil(*b->queue, live, "E5"));
  EXPECT_EQ(live.find("S2"), std::string::npos);  // nothing of the history again
  auto [first, last] = consecutiveNumbers(b->history + live);
  EXPECT_GT(first, 100000);  // 1 MiB holds some 131,000 of these lines
  EXPECT_LT(first, 150000);
  EXPECT_EQ(last, 250010);
}

TEST_F(TerminalTest, SlowSubscriberIsDroppedAtTheChunkPastItsQueue) {
  auto term = NewTerminal(nullptr, options());
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  // Over 128 reads of at most 8192 bytes each, whatever the pieces.
  ASSERT_TRUE(term->Write("echo; seq 1 300000 | cat; echo S$((1+1))\n"));
  ASSERT_TRUE(a->queue->WaitClosed(20s));
  EXPECT_EQ(a->queue->Pending(), kSubscriberQueueChunks);
  std::string queued = a->history;
  while (auto c = a->queue->TryNext()) queued += *c;

  // The terminal ran on: the dropped chunks are in the history, the shell answers.
  ASSERT_TRUE(waitForHistory(*term, "S2\r\n"));
  auto b = term->Attach(30, 120);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->history.size(), kHistoryCap);
  EXPECT_EQ(consecutiveNumbers(b->history).second, 300000);
  // What the queue kept is an unbroken start of the output, far from its end.
  auto [first, last] = consecutiveNumbers(queued);
  EXPECT_EQ(first, 1);
  EXPECT_GT(last, 1);
  EXPECT_LT(last, 200000);
  std::string seen;
  ASSERT_TRUE(term->Write("echo E$((3+4))\n"));
  ASSERT_TRUE(readUntil(*b->queue, seen, "E7"));
}

TEST_F(TerminalTest, OutlivesTheThreadThatStartedIt) {
  auto term = NewTerminal(nullptr, options());
  std::thread first([&] {
    auto a = term->Attach(30, 120);
    ASSERT_TRUE(a);
    std::string seen;
    ASSERT_TRUE(term->Write("echo A$((1+2))\n"));
    ASSERT_TRUE(readUntil(*a->queue, seen, "A3"));
    term->Detach(a->queue);
  });
  first.join();
  auto b = term->Attach(30, 120);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(b->history.find("A3"), std::string::npos);
  std::string seen;
  ASSERT_TRUE(term->Write("echo B$((2+2))\n"));
  ASSERT_TRUE(readUntil(*b->queue, seen, "B4")) << seen;
}

TEST_F(TerminalTest, CloseKillsEveryProcessTheShellStarted) {
  Fifo fifo(home_.path() + "/sync"), fifo2(home_.path() + "/sync2");
  auto term = NewTerminal(newKillOnCloseJob(), options());
  auto a = term->Attach(30, 120);
  ASSERT_TRUE(a);
  int shell = term->pid();
  // A background job, and an orphan that moved to a group of its own.
  ASSERT_TRUE(term->Write("sleep 1000 & echo $! >" + fifo.path() + "\n"));
  auto job_pid = fifo.readLine();
  ASSERT_TRUE(job_pid);
  ASSERT_TRUE(term->Write("(perl -e 'setpgrp(0,0); open(F, \">\", \"" + fifo2.path() +
                          "\"); print F \"$$\\n\"; close F; sleep 1000' &)\n"));
  auto orphan_pid = fifo2.readLine();
  ASSERT_TRUE(orphan_pid);
  int bg = std::stoi(*job_pid);
  int orphan = std::stoi(*orphan_pid);
  EXPECT_NE(testing::procStatField(orphan, 5), testing::procStatField(shell, 5));  // pgrp
  // Adopted by the shell's job root, not by the host.
  EXPECT_EQ(testing::procStatField(orphan, 4), testing::procStatField(shell, 4));

  term->Close();
  for (int pid : {shell, bg, orphan}) EXPECT_TRUE(testing::diesWithin(pid)) << pid;
}

}  // namespace
}  // namespace vq::execpty
