#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/hostui/controller.h"
#include "testing/controller/controller_testing.h"

namespace vq::hostui {
namespace {

using testing::EnvGuard;

TEST(ResolveHostStateDirTest, Sources) {
  EnvGuard home("VELMORO_QUIST_HOST_HOME"), xdg("XDG_CONFIG_HOME"), h("HOME");
  struct Case {
    const char* host_home;  // nullptr: unset
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/srv/vq", "/x", "/h", "/srv/vq/peer-0001"},
      {"  /srv/vq/ \t", "/x", "/h", "/srv/vq/peer-0001"},
      {"   ", "/x", "/h", "/x/velmoro-quist-host/peer-0001"},
      {nullptr, "/x/", "/h", "/x/velmoro-quist-host/peer-0001"},
      {nullptr, "", "/h", "/h/.config/velmoro-quist-host/peer-0001"},
      {nullptr, nullptr, "/h//a/../b", "/h/b/.config/velmoro-quist-host/peer-0001"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    c.host_home ? home.Set(c.host_home) : home.Unset();
    c.xdg ? xdg.Set(c.xdg) : xdg.Unset();
    c.home ? h.Set(c.home) : h.Unset();
    auto dir = ResolveHostStateDir("peer-0001");
    SCOPED_TRACE(c.want ? c.want : "(error)");
    if (c.want == nullptr) {
      EXPECT_FALSE(dir.has_value());
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

// A peer that went away must cost one connection, not the program: with a controller
// in the process, a write to a pipe nobody reads fails with EPIPE. The test runs in a
// fresh process with the default disposition (the test runner ignores SIGPIPE itself).
TEST(BrokenPipeTest, WritesToAGonePeerFailInsteadOfEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        auto c = NewGenericController();
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        errno = 0;
        bool failed = ::write(fds[1], "x", 1) == -1 && errno == EPIPE;
        std::_Exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vq::hostui
