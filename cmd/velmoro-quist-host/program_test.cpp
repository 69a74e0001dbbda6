// The real program, started as a user would, on an X server of its own (Xvfb on a
// display it picks itself). What the program shows is checked against the window
// this test renders for the expected controller on the same server with the same
// fonts: the pictures must match.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/velmoro-quist-host/display_gate.h"
#include "cmd/velmoro-quist-host/x_watch.h"
#include "internal/filelock/filelock.h"
#include "internal/hostui/capture.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/fonts.h"
#include "internal/hostui/host_window.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/invite_code.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kConflict = "参数冲突：--invite 与 --code 不能同时传入，请只指定其中一项。";
const char* const kAlreadyRunning =
    "本协助包已有一个窗口正在运行，请勿重复打开。\n如桌面看不到原窗口，请检查任务栏、程序坞（Dock）"
    "或\n任务管理器 / 活动监视器，关闭原窗口后再重试。";

std::string g_display;  // ":N" of the test's own X server

proto::Invitation MakeInvitation() {
  operatorlib::InvitationParams p;
  p.Alias = "王五的笔记本";
  p.RelayURL = "https://relay.example.test:8443";
  p.TLSPin = std::string(64, 'c');
  p.OperatorPubKey = operatorlib::Ed25519SSHPubKey(std::string(32, '\x05'));
  p.ExpiresAt = std::chrono::system_clock::now() + 24h;
  Result<proto::Invitation> inv = operatorlib::MakeInvitation(p);
  VQ_ASSERT(inv.has_value());
  return *inv;
}

struct Outcome {
  int status = -1;  // exit status; -1 when it did not end normally
  QString err;      // standard error
};

// One run of the program in a scratch home with its own state directory.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the program reports the X and GLib libraries' own
    // unsynchronised work on standard error; its threads are checked by the window's
    // tests instead.
    GTEST_SKIP() << "the real program is not judged under ThreadSanitizer";
#endif
    ASSERT_TRUE(dir_.isValid());
    QDir(dir_.path()).mkpath("home");
    QDir(dir_.path()).mkpath("state");
    QDir(dir_.path()).mkpath("cwd");
    env_ = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "VELMORO_QUIST_UI_CAPTURE_PNG",
                             "VELMORO_QUIST_RELAY_OVERRIDE", "WAYLAND_DISPLAY"}) {
      env_.remove(name);
    }
    env_.insert("DISPLAY", QString::fromStdString(g_display));
    env_.insert("HOME", path("home"));
    env_.insert("XDG_CONFIG_HOME", path("home/.config"));
    env_.insert("VELMORO_QUIST_HOST_HOME", path("state"));
    // Chinese must render with Chinese glyph forms whatever the locale says.
    env_.insert("LANG", "C.UTF-8");
  }

  QString path(const QString& rel) const { return QDir(dir_.path()).filePath(rel); }

  // Starts the program; `while_running` runs once it started, then the program is
  // waited for (at most 60 s).
  Outcome Start(const QStringList& args, const std::function<void(QProcess&)>& while_running = {},
                const QString& program = QStringLiteral(VQ_HOST_BINARY)) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(path("cwd"));
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    if (while_running) while_running(p);
    EXPECT_TRUE(p.waitForFinished(60000)) << "program did not end";
    Outcome o;
    if (p.exitStatus() == QProcess::NormalExit) o.status = p.exitCode();
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
  }

  // Runs with VELMORO_QUIST_UI_CAPTURE_PNG and returns the picture.
  QImage Capture(const QStringList& args, int want_status, const std::string& artifact) {
    const QString png = path("window.png");
    env_.insert("VELMORO_QUIST_UI_CAPTURE_PNG", png);
    Outcome o = Start(args);
    env_.remove("VELMORO_QUIST_UI_CAPTURE_PNG");
    EXPECT_EQ(o.status, want_status) << o.err.toStdString();
    EXPECT_EQ(o.err.toStdString(), "") << "a normal run prints nothing";
    EXPECT_EQ(fs::status(png.toStdString()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    QDir(QStringLiteral(VQ_UI_ARTIFACT_DIR)).mkpath(".");
    QFile::remove(QStringLiteral(VQ_UI_ARTIFACT_DIR "/xvfb-") + QString::fromStdString(artifact) +
                  ".png");
    QFile::copy(png, QStringLiteral(VQ_UI_ARTIFACT_DIR "/xvfb-") +
                         QString::fromStdString(artifact) + ".png");
    return QImage(png, "PNG").convertToFormat(QImage::Format_RGB32);
  }

  QProcessEnvironment env_;
  QTemporaryDir dir_;
};

// The window this test expects, rendered here on the same X server.
QImage Expected(hostui::Controller& controller) {
  std::unique_ptr<hostui::ControllerPort> port = hostui::PortOf(controller);
  hostui::HostWindow window(*port);
  window.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(0);
  Result<QByteArray> png = hostui::RenderPng(window);
  EXPECT_TRUE(png.has_value());
  return QImage::fromData(*png, "PNG").convertToFormat(QImage::Format_RGB32);
}

// Pixels that differ. A text cursor blinking in the code field may differ; text
// does not.
int Differences(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return a.width() * a.height() + 1;
  int n = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
  }
  return n;
}

constexpr int kCursorPixels = 64;

void ExpectShows(const QImage& shown, hostui::Controller& expected) {
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown.size(), QSize(680, 440));
  QImage want = Expected(expected);
  EXPECT_LE(Differences(shown, want), kCursorPixels);
}

using testing_x::XWatch;
const char* const kTitle = "临时远程协助";

TEST_F(ProgramTest, WithoutInvitationShowsTheGenericWindow) {
  QImage shown = Capture({}, 0, "awaiting_invite");
  std::unique_ptr<hostui::Controller> generic = hostui::NewGenericController();
  ExpectShows(shown, *generic);
  // Nothing was written before consent.
  EXPECT_TRUE(QDir(path("state")).isEmpty());
}

TEST_F(ProgramTest, EmptyOptionsAreNoSource) {
  QImage shown = Capture({"--invite", "", "--code", "   "}, 0, "empty_options");
  std::unique_ptr<hostui::Controller> generic = hostui::NewGenericController();
  ExpectShows(shown, *generic);
}

TEST_F(ProgramTest, BothOptionsShowTheConflictWindow) {
  QImage shown = Capture({"--invite", "missing.json", "-code=vq1:whatever"}, 1, "conflict");
  std::unique_ptr<hostui::Controller> fatal = hostui::NewFatalController(kConflict);
  ExpectShows(shown, *fatal);
}

TEST_F(ProgramTest, ClosingTheConflictWindowExitsWithOne) {
  XWatch x(g_display);
  Outcome o = Start({"--invite=a.json", "--code", "vq1:x"}, [&](QProcess&) {
    unsigned long w = x.WaitForWindow(kTitle, 30s);
    ASSERT_NE(w, 0u);
    x.Close(w);
  });
  EXPECT_EQ(o.status, 1) << o.err.toStdString();
  EXPECT_EQ(o.err.toStdString(), "");
}

TEST_F(ProgramTest, BadCodeShowsTheDecodersMessage) {
  const std::string code = "vq1:not-base64!.abcdefgh";
  Result<proto::Invitation> decoded = proto::DecodeInviteCode(code);
  ASSERT_FALSE(decoded.has_value());
  QImage shown = Capture({"--code", QString::fromStdString(code)}, 1, "bad_code");
  std::unique_ptr<hostui::Controller> fatal = hostui::NewFatalController(decoded.error().message());
  ExpectShows(shown, *fatal);
}

TEST_F(ProgramTest, ValidCodeAwaitsConsentAndWritesNothing) {
  proto::Invitation inv = MakeInvitation();
  QImage shown = Capture({"--code=" + QString::fromStdString(operatorlib::MakeInviteCode(inv))}, 0,
                         "awaiting_consent");
  Result<std::unique_ptr<hostui::Controller>> c = hostui::NewController(
      path("state/" + QString::fromStdString(inv.PeerID)).toStdString(), nullptr, nullptr, inv);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ExpectShows(shown, **c);
  EXPECT_TRUE(QDir(path("state")).isEmpty());
}

TEST_F(ProgramTest, HeldLockShowsTheThreeLineText) {
  proto::Invitation inv = MakeInvitation();
  const std::string lock_path =
      path("state/" + QString::fromStdString(inv.PeerID) + "/session.lock").toStdString();
  Result<filelock::ReleaseFunc> held = filelock::TryAcquire(lock_path);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  QFile file(path("cwd/mine.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray::fromStdString(operatorlib::EncodeInvitationJSON(inv)));
  file.close();

  QImage shown = Capture({"-invite", "mine.json"}, 1, "already_running");
  std::unique_ptr<hostui::Controller> fatal = hostui::NewFatalController(kAlreadyRunning);
  ExpectShows(shown, *fatal);
  // The first holder's state is untouched: still locked, nothing else in its directory.
  EXPECT_TRUE(filelock::IsLockedIfExists(lock_path).value_or(false));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(lock_path).parent_path()),
                          fs::directory_iterator()),
            1);
  (*held)();
}

TEST_F(ProgramTest, BrokenBuiltinInvitationIsNotSkipped) {
  // A copy of the program with a broken invite.json beside it, a good one in the
  // working directory.
  const QString exe = path("app/velmoro-quist-host");
  QDir(dir_.path()).mkpath("app");
  std::error_code ec;
  fs::create_hard_link(VQ_HOST_BINARY, exe.toStdString(), ec);
  if (ec) fs::copy_file(VQ_HOST_BINARY, exe.toStdString());
  QFile broken(path("app/invite.json"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("{\"version\": 1,");
  broken.close();
  QFile good(path("cwd/invite.json"));
  ASSERT_TRUE(good.open(QIODevice::WriteOnly));
  good.write(QByteArray::fromStdString(operatorlib::EncodeInvitationJSON(MakeInvitation())));
  good.close();

  Result<proto::Invitation> loaded = hostui::LoadInvitation(broken.fileName().toStdString());
  ASSERT_FALSE(loaded.has_value());
  const QString png = path("window.png");
  env_.insert("VELMORO_QUIST_UI_CAPTURE_PNG", png);
  Outcome o = Start({}, {}, exe);
  EXPECT_EQ(o.status, 1) << o.err.toStdString();
  std::unique_ptr<hostui::Controller> fatal = hostui::NewFatalController(loaded.error().message());
  ExpectShows(QImage(png, "PNG").convertToFormat(QImage::Format_RGB32), *fatal);
}

TEST_F(ProgramTest, TerminateSignalEndsWithZero) {
  XWatch x(g_display);
  Outcome o = Start({}, [&](QProcess& p) {
    ASSERT_NE(x.WaitForWindow(kTitle, 30s), 0u);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  });
  EXPECT_EQ(o.status, 0) << o.err.toStdString();
  EXPECT_EQ(o.err.toStdString(), "");
}

TEST_F(ProgramTest, HelpAndMalformedCommandLines) {
  Outcome help = Start({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.contains("--invite PATH   path to invite.json")) << help.err.toStdString();
  EXPECT_TRUE(help.err.contains("--code CODE     one-time vq1: invitation code"));

  Outcome bad = Start({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.startsWith("velmoro-quist-host: unknown option: --bogus\nusage:"))
      << bad.err.toStdString();
  Outcome missing = Start({"--code"});
  EXPECT_EQ(missing.status, 2);
}

// Without a display the toolkit would end the process on its own (an abort, a silent
// one with its messages kept from the user): the program reports it instead.
TEST_F(ProgramTest, NoDisplayIsAHostUiError) {
  struct Case {
    const char* display;  // nullptr: not set
    const char* err;
  };
  for (const Case& c : {
           Case{nullptr, "host ui error: no display to show the window on (DISPLAY is not set)\n"},
           // A stale DISPLAY: no X server behind it.
           Case{":64999",
                "host ui error: no display to show the window on (cannot connect to "
                "DISPLAY :64999)\n"},
       }) {
    SCOPED_TRACE(c.display == nullptr ? "unset" : c.display);
    if (c.display == nullptr) {
      env_.remove("DISPLAY");
    } else {
      env_.insert("DISPLAY", c.display);
    }
    Outcome o = Start({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.toStdString(), c.err);
  }
}

// The display answered the program's own check, then refused the toolkit's
// connection: the toolkit gives up on its own, and the program still reports it.
TEST_F(ProgramTest, ToolkitsRefusedConnectionIsAHostUiError) {
  testing_x::DisplayGate gate(g_display, testing_x::DisplayGate::Rule::firstOnly);
  ASSERT_FALSE(gate.display().empty());
  env_.insert("DISPLAY", QString::fromStdString(gate.display()));
  Outcome o = Start({});
  EXPECT_EQ(o.status, 1) << o.err.toStdString();
  const std::string err = o.err.toStdString();
  EXPECT_EQ(err.rfind("host ui error: ", 0), 0u) << err;
  EXPECT_NE(err.find("could not connect to display " + gate.display()), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// An X server that resets when its last client leaves refuses whoever comes next
// while it resets: the checked connection stays open until the toolkit has its own.
TEST_F(ProgramTest, CheckedConnectionIsHeldUntilTheToolkitConnects) {
  testing_x::DisplayGate gate(g_display, testing_x::DisplayGate::Rule::refuseWhenIdle);
  ASSERT_FALSE(gate.display().empty());
  env_.insert("DISPLAY", QString::fromStdString(gate.display()));
  QImage shown = Capture({}, 0, "held_display");
  EXPECT_EQ(gate.refused(), 0);
  EXPECT_EQ(shown.size(), QSize(680, 440));
}

// An X server for this process and the programs it starts. Xvfb picks a free
// display itself (-displayfd), so parallel tests never race for one, and it must not
// reset when its last client leaves (-noreset): a reset refuses the next connection.
class Xvfb {
 public:
  bool Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",      "-displayfd", "3",   "-screen",  "0",    "1280x800x24",
                          "-nolisten", "tcp",        "-br", "-noreset", nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    // The display number comes once the server accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The X server goes away while the window is up: the toolkit ends the process itself,
// and the program says why.
TEST_F(ProgramTest, LostDisplayIsAHostUiError) {
  auto server = std::make_unique<Xvfb>();
  ASSERT_TRUE(server->Start());
  env_.insert("DISPLAY", QString::fromStdString(server->display()));
  Outcome o = Start({}, [&](QProcess&) {
    {
      // Gone before the server: it would end this process too.
      XWatch x(server->display());
      ASSERT_NE(x.WaitForWindow(kTitle, 30s), 0u);
    }
    server.reset();
  });
  EXPECT_EQ(o.status, 1) << o.err.toStdString();
  const std::string err = o.err.toStdString();
  // Which of the toolkit and the display library sees it first is theirs to say.
  EXPECT_EQ(err.rfind("host ui error: the toolkit ended the program (", 0), 0u) << err;
  EXPECT_TRUE(err.find("connection to the display broke") != std::string::npos ||
              err.find("X11 connection broke") != std::string::npos)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  vq::Xvfb xvfb;
  if (!xvfb.Start()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  vq::g_display = xvfb.display();
  // No button under the pointer, so that none shows its hover look.
  vq::testing_x::MovePointerAway(xvfb.display());
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  vq::hostui::ApplyChineseFont(app);
  return RUN_ALL_TESTS();
}

// The toolkit's session bus connection (for its desktop integration) is never freed
// by libdbus; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
