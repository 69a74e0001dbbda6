#include "internal/screenshot/capture_x11.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/screenshot/service.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern char** environ;

namespace vq::screenshot {
namespace {

using namespace std::chrono_literals;

// An X server of our own: Xvfb picks a free display number and tells it through
// -displayfd, so parallel tests never race for one. Given a display (":N"), it
// takes that one instead, to stand in for a server that was there before.
// A display number that no server holds now, well above the ones servers pick for
// themselves.
std::string unusedHighDisplay() {
  for (int n = 400 + getpid() % 500; n < 1000; ++n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (access(lock.c_str(), F_OK) != 0 && access(sock.c_str(), F_OK) != 0) {
      return ":" + std::to_string(n);
    }
  }
  return "";
}

class Xvfb {
 public:
  Xvfb(int width, int height, const std::string& display = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<const char*> argv = {"Xvfb"};
    if (!display.empty()) argv.push_back(display.c_str());
    for (const char* a : {"-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                          "-br", "-noreset"}) {
      argv.push_back(a);
    }
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when the server did not come up.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Waits for an event of `type` on `w`, at most `timeout`.
bool waitForEvent(Display* dpy, Window w, int type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  XEvent ev;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      if (ev.type == type && ev.xany.window == w) return true;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 50);
  }
  return false;
}

struct Painted {
  Display* dpy = nullptr;
  Window w = 0;
  ~Painted() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
};

constexpr int kW = 320, kH = 240;
constexpr int kWinX = 40, kWinY = 30, kWinW = 100, kWinH = 60;

// Maps a window filled with pure red; it stays while `p` is open.
void paintRedWindow(const std::string& display, Painted& p) {
  p.dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(p.dpy, nullptr);
  Display* dpy = p.dpy;
  const int screen = DefaultScreen(dpy);
  XColor red{};
  red.red = 0xFFFF;
  red.flags = DoRed | DoGreen | DoBlue;
  ASSERT_TRUE(XAllocColor(dpy, DefaultColormap(dpy, screen), &red));
  XSetWindowAttributes attrs{};
  attrs.background_pixel = red.pixel;
  attrs.override_redirect = True;
  attrs.event_mask = ExposureMask;
  Window w = XCreateWindow(dpy, RootWindow(dpy, screen), kWinX, kWinY, kWinW, kWinH, 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  p.w = w;
  XMapRaised(dpy, w);
  ASSERT_TRUE(waitForEvent(dpy, w, Expose, 10s));
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  XSetForeground(dpy, gc, red.pixel);
  XFillRectangle(dpy, w, gc, 0, 0, kWinW, kWinH);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

void expectRedWindowOnBlack(const Image& img) {
  ASSERT_EQ(img.width, kW);
  ASSERT_EQ(img.height, kH);
  bool all_opaque = true;
  for (std::size_t i = 3; i < img.pix.size(); i += 4) all_opaque = all_opaque && img.pix[i] == 255;
  EXPECT_TRUE(all_opaque);
  auto at = [&](int x, int y) {
    const std::uint8_t* p = img.Row(y) + x * 4;
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  };
  EXPECT_EQ(at(kWinX, kWinY), "255,0,0");
  EXPECT_EQ(at(kWinX + kWinW - 1, kWinY + kWinH - 1), "255,0,0");
  EXPECT_EQ(at(kWinX + kWinW / 2, kWinY + kWinH / 2), "255,0,0");
  EXPECT_EQ(at(kWinX - 1, kWinY), "0,0,0");
  EXPECT_EQ(at(kWinX + kWinW, kWinY + kWinH), "0,0,0");
  EXPECT_EQ(at(0, 0), "0,0,0");
}

class X11Capture : public testing::TestWithParam<bool> {};

TEST_P(X11Capture, RedWindowComesBackRed) {
  Xvfb x(kW, kH);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Painted p;
  ASSERT_NO_FATAL_FAILURE(paintRedWindow(x.name(), p));
  auto img = captureX11({x.name().c_str(), GetParam()});
  ASSERT_TRUE(img) << img.error().message();
  expectRedWindowOnBlack(*img);
}

// The kept connection and segment must show the screen as it is at each capture,
// not as it was at the first.
TEST_P(X11Capture, KeptConnectionSeesEveryChange) {
  Xvfb x(kW, kH);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Painted p;
  ASSERT_NO_FATAL_FAILURE(paintRedWindow(x.name(), p));
  X11Capturer cap({x.name().c_str(), GetParam()});
  auto first = cap.Capture();
  ASSERT_TRUE(first) << first.error().message();
  expectRedWindowOnBlack(*first);

  // The server paints what the window uncovers or covers before it answers the
  // sync. The next capture writes into the first one's memory, red window and all.
  XUnmapWindow(p.dpy, p.w);
  XSync(p.dpy, False);
  const std::size_t size = first->pix.size();
  cap.Recycle(std::move(*first));
  auto second = cap.Capture();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->pix.size(), size);
  bool all_black = true;
  for (std::size_t i = 0; i < second->pix.size(); i += 4) {
    all_black = all_black && second->pix[i] == 0 && second->pix[i + 1] == 0 &&
                second->pix[i + 2] == 0 && second->pix[i + 3] == 255;
  }
  EXPECT_TRUE(all_black);

  XMapRaised(p.dpy, p.w);
  XSync(p.dpy, False);
  cap.Recycle(std::move(*second));
  auto third = cap.Capture();
  ASSERT_TRUE(third) << third.error().message();
  expectRedWindowOnBlack(*third);
  EXPECT_EQ(cap.Connections(), 1u);

  cap.Reset();
  auto fourth = cap.Capture();
  ASSERT_TRUE(fourth) << fourth.error().message();
  expectRedWindowOnBlack(*fourth);
  EXPECT_EQ(cap.Connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Paths, X11Capture, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "SharedMemory" : "GetImage";
                         });

TEST(X11Capture, PlatformCaptureUsesTheDisplayVariable) {
  Xvfb x(kW, kH);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Painted p;
  ASSERT_NO_FATAL_FAILURE(paintRedWindow(x.name(), p));
  setenv("DISPLAY", x.name().c_str(), 1);
  auto img = capturePlatform(Context(), {});
  ASSERT_TRUE(img) << img.error().message();
  expectRedWindowOnBlack(*img);

  // Through the service: a full-size PNG.
  auto svc = NewService(nullptr);
  CaptureResult r = svc->Capture(Context(), {});
  ASSERT_TRUE(r.response.OK) << r.response.Message;
  EXPECT_EQ(r.response.Width, kW);
  EXPECT_EQ(r.response.Height, kH);
}

// A kept connection to a server that went away is dead; the capture must not fail
// because of it when another server now serves that display.
TEST(X11Capture, KeptConnectionFollowsAServerRestart) {
  std::optional<Xvfb> x;
  // Servers of tests running beside this one take the lowest free display number;
  // a number far above theirs stays ours while this test stops and starts its server.
  x.emplace(kW, kH, unusedHighDisplay());
  const std::string name = x->name();
  ASSERT_FALSE(name.empty()) << "Xvfb did not start";
  X11Capturer cap({name.c_str()});
  auto before = cap.Capture();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->width, kW);

  x.reset();
  x.emplace(kH, kW, name);
  ASSERT_EQ(x->name(), name) << "no second Xvfb on " << name;
  auto after = cap.Capture();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->width, kH);
  EXPECT_EQ(after->height, kW);
  EXPECT_EQ(cap.Connections(), 2u);

  x.reset();
  auto gone = cap.Capture();
  ASSERT_FALSE(gone);
  const CaptureCode* code = errors::As<CaptureCode>(gone.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, "screenshot_unsupported");
  EXPECT_EQ(gone.error().message(), "no active display detected");
}

TEST(X11Capture, NoDisplayIsUnsupported) {
  auto check = [](const Result<Image>& r) {
    ASSERT_FALSE(r);
    const CaptureCode* code = errors::As<CaptureCode>(r.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->code, "screenshot_unsupported");
    EXPECT_EQ(r.error().message(), "no active display detected");
  };
  unsetenv("DISPLAY");
  check(capturePlatform(Context(), {}));

  // A display that nobody serves. Not the number of a server this test stopped:
  // servers of tests running beside this one pick the lowest free number and may
  // take it over at once.
  setenv("DISPLAY", ":65301", 1);
  check(capturePlatform(Context(), {}));

  std::vector<Event> events;
  auto svc = NewService([&](const Event& e) { events.push_back(e); });
  CaptureResult r = svc->Capture(Context(), {});
  EXPECT_EQ(r.response.Code, "screenshot_unsupported");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Code, "screenshot_unsupported");
}

}  // namespace
}  // namespace vq::screenshot
