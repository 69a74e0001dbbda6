// The Windows program end to end under Wine, as a user and an operator use it:
// vq-relay on this machine's loopback, a help package made by the operator tool and
// unpacked, the real velmoro-quist-host.exe started from it on an X server, consent
// given by a click, and the operator working through the relay with the real OpenSSH
// client. scripts/check-windows runs it (label "wine") with the Windows program built,
// a Wine prefix and an X server; elsewhere it skips.
//
// Wine's powershell.exe is a stub, so a test-only stand-in (testing/powershell-standin)
// comes first on the Wine %PATH% and runs the host's scripts with cmd.exe: the
// commands below are cmd.exe's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/hex.h"
#include "internal/proto/crypto.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"
#include "tools/e2e/relay_test.h"

namespace vq::e2e {
namespace {

using namespace std::chrono_literals;
using vq::testing::Process;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kWine = "/usr/lib/wine/wine64";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A box on the screen, from ImageMagick's geometry "WxH+X+Y".
struct Box {
  int w = 0, h = 0, x = 0, y = 0;
};

std::vector<std::string> Ssh(std::vector<std::string> rest) {
  std::vector<std::string> a = {"ssh", "-F", "none"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

class WineE2ETest : public RelayTest {
 protected:
  WineE2ETest() : RelayTest("vq-wine-e2e-") {}

  void SetUp() override {
    exe_ = Env("VQ_WINE_HOST_EXE");
    standin_ = Env("VQ_WINE_STANDIN_DIR");
    if (exe_.empty() || standin_.empty() || Env("WINEPREFIX").empty() || Env("DISPLAY").empty()) {
      GTEST_SKIP() << "needs the Windows program, a Wine prefix and an X server: "
                      "scripts/check-windows runs it";
    }
    ASSERT_NO_FATAL_FAILURE(StartRelay(0, 10s));
    ASSERT_NO_FATAL_FAILURE(MintInvitation("端到端测试"));
    peer_ = PeerID();
    ASSERT_FALSE(peer_.empty());
    // What the user receives, unpacked as Windows' "extract all" would.
    auto pkg = Operator({"package", "--exe", exe_, "--out", dir_.Join("package.zip")});
    ASSERT_EQ(pkg.exit_code, 0) << pkg.err;
    auto unzip = vq::testing::RunProgram(
        {{"unzip", "-q", dir_.Join("package.zip"), "-d", dir_.Join("用户的协助包")}, {}, ""}, "",
        60s);
    ASSERT_TRUE(unzip && unzip->exit_code == 0);
  }

  void TearDown() override {
    if (host_) {
      // Whatever is left of the test's Windows processes.
      (void)vq::testing::RunProgram({{"/usr/lib/wine/wineserver", "-k"}, {}, ""}, "", 30s);
      host_.reset();
    }
    relay_.reset();
  }

  std::string PeerID() {
    auto text = vq::testing::ReadFile(dir_.Join("op/invite.json"));
    if (!text) return "";
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains("peer_id") || !json["peer_id"].is_string()) return "";
    return json["peer_id"].get<std::string>();
  }

  // The primary (blue) button on the screen, from a picture of the whole X screen;
  // nothing when the screen shows none.
  std::optional<Box> PrimaryButton() {
    const std::string shot = dir_.Join("screen.png");
    auto grab = vq::testing::RunProgram(
        {{"import", "-display", Env("DISPLAY"), "-window", "root", "PNG24:" + shot}, {}, ""}, "",
        30s);
    if (!grab || grab->exit_code != 0) return std::nullopt;
    // The button's colour alone, white on black, and its largest connected piece (the
    // window's icon has the same blue).
    auto parts = vq::testing::RunProgram(
        {{"convert", shot, "-fill", "black", "+opaque", "#1a6fe0", "-fill", "white", "-opaque",
          "#1a6fe0", "-define", "connected-components:verbose=true", "-connected-components", "8",
          "null:"},
         {},
         ""},
        "", 30s);
    if (!parts || parts->exit_code != 0) return std::nullopt;
    Box b;
    long best = 0;
    std::istringstream lines(parts->out);
    for (std::string line; std::getline(lines, line);) {
      Box c;
      float cx, cy;
      long area;
      if (line.find("srgb(255,255,255)") == std::string::npos ||
          std::sscanf(line.c_str(), " %*d: %dx%d+%d+%d %f,%f %ld", &c.w, &c.h, &c.x, &c.y, &cx, &cy,
                      &area) != 7) {
        continue;
      }
      if (area > best) best = area, b = c;
    }
    if (b.w < 40 || b.h < 16) return std::nullopt;  // no button on the screen
    return b;
  }
  std::optional<Box> WaitForPrimaryButton(std::function<bool(const Box&)> ok,
                                          std::chrono::seconds bound = 30s) {
    for (auto until = Clock::now() + bound; Clock::now() < until;) {
      if (auto b = PrimaryButton(); b && ok(*b)) return b;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  void Click(const Box& b) {
    auto click = vq::testing::RunProgram({{"xdotool", "mousemove", std::to_string(b.x + b.w / 2),
                                           std::to_string(b.y + b.h / 2), "click", "1"},
                                          {},
                                          ""},
                                         "", 30s);
    ASSERT_TRUE(click && click->exit_code == 0);
  }

  // The program as the user starts it: double-clicked in the unpacked package. Under
  // a terminal, which Wine's pseudo console needs.
  void StartHost() {
    const std::string exe = dir_.Join("用户的协助包/velmoro-quist-host.exe");
    std::string winePath = "Z:" + standin_;
    for (char& c : winePath) c = c == '/' ? '\\' : c;
    auto p = Process::Start({{"script", "-qec", std::string(kWine) + " '" + exe + "'", "/dev/null"},
                             {"WINEPATH=" + winePath, "WINEDEBUG=-all"},
                             dir_.path()});
    ASSERT_TRUE(p) << p.error().message();
    host_ = std::move(*p);
    started_ = Clock::now();
  }

  // Consent given on the consent page, and the session up at the relay: the ticket is
  // there and the operator's first command answers.
  void ConsentAndFirstCommand() {
    auto consent = WaitForPrimaryButton([](const Box&) { return true; });
    ASSERT_TRUE(consent) << "no consent page on the screen";
    std::printf("wine e2e: start to the consent window %.2f s\n", Seconds(Clock::now() - started_));
    consentButton_ = *consent;
    // Before consent the program has written nothing.
    EXPECT_FALSE(fs::exists(StateDir())) << StateDir();
    auto clicked = Clock::now();
    Click(*consent);
    for (auto until = Clock::now() + 30s;; std::this_thread::sleep_for(100ms)) {
      ASSERT_LT(Clock::now(), until) << "the session did not come up";
      if (Operator({"known-hosts"}).exit_code == 0) break;
    }
    auto out = Operator(Ssh({"--", "echo first"}));
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("first"), std::string::npos) << out.out;
    std::printf("wine e2e: consent click to the first command's answer %.2f s\n",
                Seconds(Clock::now() - clicked));
  }

  // The invitation's state directory where the readme says: %AppData%\velmoro-quist-host\PEER.
  fs::path StateDir() { return WineHome() / "AppData" / "Roaming" / "velmoro-quist-host" / peer_; }

  // The Wine user's profile folder, the host's home on Windows.
  fs::path WineHome() {
    fs::path users = fs::path(Env("WINEPREFIX")) / "drive_c" / "users";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(users, ec)) {
      if (e.path().filename() != "Public" && fs::is_directory(e.path() / "AppData"))
        return e.path();
    }
    return {};
  }

  // Closes the window as the system does when the user clicks its close box.
  void CloseWindow() {
    auto kill = vq::testing::RunProgram(
        {{kWine, "taskkill", "/im", "velmoro-quist-host.exe"}, {"WINEDEBUG=-all"}, ""}, "", 30s);
    ASSERT_TRUE(kill.has_value());
  }

  std::string exe_, standin_, peer_;
  std::unique_ptr<Process> host_;
  Clock::time_point started_;
  Box consentButton_;
};

TEST_F(WineE2ETest, OneSessionThroughTheRelay) {
  StartHost();
  ConsentAndFirstCommand();
  if (HasFatalFailure()) return;

  fs::path state = StateDir();
  EXPECT_TRUE(fs::is_regular_file(state / "host_state.json")) << state;
  EXPECT_TRUE(fs::is_regular_file(state / "session.lock")) << state;

  // A command's output and exit status.
  auto out = Operator(Ssh({"--", "echo out-%OS%& exit 5"}));
  EXPECT_EQ(out.exit_code, 5) << out.err;
  EXPECT_NE(out.out.find("out-Windows_NT"), std::string::npos) << out.out;

  // 8 MiB there and back, byte for byte, in the Wine user's home.
  std::string data(8 << 20, '\0');
  std::mt19937_64 rng(42);
  for (auto& c : data) c = static_cast<char>(rng());
  ASSERT_TRUE(vq::testing::WriteFile(dir_.Join("big.bin"), data));
  ASSERT_TRUE(vq::testing::WriteFile(
      dir_.Join("batch"),
      "put " + dir_.Join("big.bin") + " big.bin\nget big.bin " + dir_.Join("back.bin") + "\n"));
  auto t0 = Clock::now();
  auto sftp = Operator({"sftp", "-F", "none", "-b", dir_.Join("batch")});
  double took = Seconds(Clock::now() - t0);
  ASSERT_EQ(sftp.exit_code, 0) << sftp.err;
  std::printf("wine e2e: sftp put and get of 8 MiB %.2f s (%.1f MiB/s each way)\n", took,
              16.0 / took);
  EXPECT_TRUE(*vq::testing::ReadFile(dir_.Join("back.bin")) == data);
  auto atHome = vq::testing::ReadFile((WineHome() / "big.bin").string());
  EXPECT_TRUE(atHome && *atHome == data) << WineHome();

  // A screenshot through the channel: a picture of the whole X screen, by GDI.
  auto shot = Operator({"screenshot", "-F", "none", "--out", dir_.Join("shot.png")});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  auto png = vq::testing::ReadFile(dir_.Join("shot.png"));
  ASSERT_TRUE(png && png->size() > 24 && png->compare(1, 3, "PNG") == 0);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) |
           (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint8_t((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);

  // The terminal survives the operator's leaving and shows its history to the next
  // login; the shell's own exit ends it and the operator's session with it.
  auto first = StartOperator(Ssh({"-tt"}));
  ASSERT_TRUE(first->WriteStdin("echo marker-%OS%\r"));
  ASSERT_TRUE(first->WaitForStdout("marker-Windows_NT", 30s)) << first->Stdout();
  first->Kill(SIGTERM);
  ASSERT_TRUE(first->Wait(20s));
  auto second = StartOperator(Ssh({"-tt"}));
  ASSERT_TRUE(second->WaitForStdout("marker-Windows_NT", 30s)) << second->Stdout();
  ASSERT_TRUE(second->WriteStdin("exit\r"));
  auto ended = second->Wait(30s);
  EXPECT_TRUE(ended.has_value()) << "the operator's shell session did not end with the shell";

  // The operator ends the session: the window shows the end ("重新开始" is the primary
  // button, narrower than "停止协助并断开" while the session ran).
  auto running = PrimaryButton();
  ASSERT_TRUE(running);
  auto end = Operator({"end"});
  ASSERT_EQ(end.exit_code, 0) << end.err;
  auto restart = WaitForPrimaryButton([&](const Box& b) { return b.w < running->w - 20; });
  EXPECT_TRUE(restart) << "the window did not show the ended session";
  EXPECT_NE(Operator(Ssh({"--", "echo gone"})).exit_code, 0);

  // Closing the window ends the program.
  CloseWindow();
  auto status = host_->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0);
}

TEST_F(WineE2ETest, StopButtonAndClosingTheWindowEndEverything) {
  StartHost();
  ConsentAndFirstCommand();
  if (HasFatalFailure()) return;
  auto shell = StartOperator(Ssh({"-tt"}));
  ASSERT_TRUE(shell->WriteStdin("echo here-%OS%\r"));
  ASSERT_TRUE(shell->WaitForStdout("here-Windows_NT", 30s)) << shell->Stdout();

  // The stop button cuts the operator off and keeps the window for a restart.
  auto stop = PrimaryButton();
  ASSERT_TRUE(stop);
  Click(*stop);
  EXPECT_TRUE(shell->Wait(30s).has_value()) << "the operator's session outlived the stop";
  auto restart = WaitForPrimaryButton([&](const Box& b) { return b.w < stop->w - 20; });
  ASSERT_TRUE(restart) << "the window did not offer a restart";
  EXPECT_NE(Operator(Ssh({"--", "echo gone"})).exit_code, 0);

  // A restart, and the window closed while the operator works: everything ends at once.
  Click(*restart);
  for (auto until = Clock::now() + 30s;; std::this_thread::sleep_for(100ms)) {
    ASSERT_LT(Clock::now(), until) << "the restarted session did not come up";
    if (Operator(Ssh({"--", "echo again"})).exit_code == 0) break;
  }
  auto second = StartOperator(Ssh({"-tt"}));
  ASSERT_TRUE(second->WriteStdin("echo there-%OS%\r"));
  ASSERT_TRUE(second->WaitForStdout("there-Windows_NT", 30s)) << second->Stdout();
  auto closed = Clock::now();
  CloseWindow();
  auto status = host_->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0);
  std::printf("wine e2e: window closed to the program's end %.2f s\n",
              Seconds(Clock::now() - closed));
  EXPECT_TRUE(second->Wait(30s).has_value()) << "the operator's session outlived the program";
}

}  // namespace
}  // namespace vq::e2e
