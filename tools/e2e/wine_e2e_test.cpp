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
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/hex.h"
#include "internal/base/utf8.h"
#include "internal/proto/crypto.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"
#include "tools/e2e/relay_test.h"
#include "tools/e2e/wine_test.h"

namespace vq::e2e {
namespace {

using namespace std::chrono_literals;
using vq::testing::Process;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// UTF-16LE text, as Windows' reg.exe writes it, in UTF-8.
std::string FromUtf16le(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
    char32_t u = std::uint8_t(in[i]) | (char32_t(std::uint8_t(in[i + 1])) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < in.size()) {
      char32_t lo = std::uint8_t(in[i + 2]) | (char32_t(std::uint8_t(in[i + 3])) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (u != 0xFEFF) vq::utf8::Append(out, u);
  }
  return out;
}

// A registry export of reg.exe as key -> its value lines. Key names are compared
// without case, as Windows does.
std::map<std::string, std::string> RegistryKeys(std::string_view text) {
  std::map<std::string, std::string> keys;
  std::string* current = nullptr;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '[') {
      std::string name = line.substr(1, line.rfind(']') - 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      current = &keys[name];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return keys;
}

// The registry keys Wine's own processes write while a program starts, which the
// program did not ask for. When the first window of a desktop opens, Wine's desktop
// process and display driver register the display adapter and its monitor (the
// adapter's DriverDateData is the time of that registration) and the driver
// (Control\Video, volatile: made anew each time wineserver starts); user32 keeps
// the session's mouse and desktop settings in a volatile key of its own.
bool WinesOwnKey(std::string_view key) {
  auto under = [](std::string_view k, std::string_view path) {
    return k.substr(0, path.size()) == path && (k.size() == path.size() || k[path.size()] == '\\');
  };
  constexpr std::string_view kMachine = "hkey_local_machine\\system\\currentcontrolset\\";
  if (key.substr(0, kMachine.size()) == kMachine) {
    std::string_view rest = key.substr(kMachine.size());
    return under(rest, "control\\video") ||
           under(rest, "control\\class\\{4d36e968-e325-11ce-bfc1-08002be10318}") ||  // display
           under(rest, "control\\class\\{4d36e96e-e325-11ce-bfc1-08002be10318}");    // monitor
  }
  constexpr std::string_view kUsers = "hkey_users\\";
  if (key.substr(0, kUsers.size()) == kUsers) {
    std::string_view rest = key.substr(kUsers.size());  // SID\...
    std::size_t sid_end = rest.find('\\');
    return sid_end != std::string_view::npos &&
           under(rest.substr(sid_end + 1), "software\\wine\\temporary system parameters");
  }
  return false;
}

// Files Wine itself rewrites: wineserver saves the registry hives on its own
// schedule (half a minute after a key changed, and when it ends), so they lag the
// live registry, which is compared instead; the mount manager makes the drive
// letters' links in dosdevices anew when Wine's services start.
bool WinesOwnFile(std::string_view rel) {
  return rel == "system.reg" || rel == "user.reg" || rel == "userdef.reg" || rel == "dosdevices" ||
         rel.substr(0, 11) == "dosdevices/";
}

// What a program can leave in a Wine prefix: every file and folder with its mode,
// size and modification time, and the whole registry as wineserver holds it at the
// moment.
struct PrefixSnapshot {
  std::map<std::string, std::string> files;     // path in the prefix -> mode, size, time
  std::map<std::string, std::string> registry;  // key -> its values
};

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
    wine_home_ = FindWineHome();
    ASSERT_FALSE(wine_home_.empty()) << "no Wine user profile with AppData\\Roaming under "
                                     << fs::path(Env("WINEPREFIX")) / "drive_c" / "users";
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
    before_start_ = Snapshot();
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
    // Before consent the program has written nothing: no state directory, and nothing
    // else in the prefix, files or registry.
    EXPECT_FALSE(fs::exists(StateDir())) << StateDir();
    ExpectNothingWrittenSince(before_start_);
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
  fs::path StateDir() { return wine_home_ / "AppData" / "Roaming" / "velmoro-quist-host" / peer_; }

  // The prefix as a program could have changed it: see PrefixSnapshot.
  PrefixSnapshot Snapshot() {
    PrefixSnapshot snap;
    const fs::path prefix = Env("WINEPREFIX");
    std::error_code ec;
    // Not into folder links: dosdevices' drive letters lead out of the prefix (z: is /).
    for (fs::recursive_directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::string rel = p.lexically_relative(prefix).generic_string();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;  // gone since it was listed
      if (S_ISLNK(st.st_mode)) {
        std::error_code link_ec;
        snap.files[rel] = "link to " + fs::read_symlink(p, link_ec).string();
      } else {
        snap.files[rel] = fmt::format("mode {:o}, {} bytes, modified {}.{:09}", st.st_mode,
                                      st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      }
    }
    EXPECT_FALSE(ec) << "listing " << prefix << ": " << ec.message();
    // HKEY_USERS holds the user's hive (HKEY_CURRENT_USER) and .Default; the other
    // roots are views of these two.
    for (const char* root : {"HKLM", "HKU"}) {
      const std::string out = dir_.Join(std::string("export-") + root + ".reg");
      std::string win_out = "Z:" + out;
      for (char& c : win_out) c = c == '/' ? '\\' : c;
      auto reg = vq::testing::RunProgram(
          {{kWine, "reg", "export", root, win_out, "/y"}, {"WINEDEBUG=-all"}, ""}, "", 120s);
      EXPECT_TRUE(reg && reg->exit_code == 0) << "reg export " << root;
      auto text = vq::testing::ReadFile(out);
      EXPECT_TRUE(text.has_value()) << out;
      if (text) snap.registry.merge(RegistryKeys(FromUtf16le(*text)));
    }
    // A listing or an export that came out empty would compare equal to itself.
    EXPECT_TRUE(snap.files.count(wine_home_.lexically_relative(prefix).generic_string()))
        << "the profile folder is not in the listing of " << prefix;
    EXPECT_TRUE(
        snap.registry.count("hkey_local_machine\\software\\microsoft\\windows nt\\currentversion"))
        << "no machine keys in the registry export";
    auto user = snap.registry.lower_bound("hkey_users\\s-1-5-21-");
    EXPECT_TRUE(user != snap.registry.end() && user->first.rfind("hkey_users\\s-1-5-21-", 0) == 0)
        << "no user's keys in the registry export";
    return snap;
  }

  // Every file, folder and registry key that differs from the snapshot, one line each.
  static std::vector<std::string> Changes(const PrefixSnapshot& before,
                                          const PrefixSnapshot& after) {
    std::vector<std::string> out;
    auto compare = [&](const std::map<std::string, std::string>& a,
                       const std::map<std::string, std::string>& b, const char* what,
                       auto&& ignored) {
      auto ia = a.begin(), ib = b.begin();
      while (ia != a.end() || ib != b.end()) {
        if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
          if (!ignored(ia->first)) out.push_back(fmt::format("{} removed: {}", what, ia->first));
          ++ia;
        } else if (ia == a.end() || ib->first < ia->first) {
          if (!ignored(ib->first)) {
            out.push_back(fmt::format("{} added: {}\n{}", what, ib->first, ib->second));
          }
          ++ib;
        } else {
          if (ia->second != ib->second && !ignored(ia->first)) {
            out.push_back(fmt::format("{} changed: {}\n  before: {}\n  after: {}", what, ia->first,
                                      ia->second, ib->second));
          }
          ++ia, ++ib;
        }
      }
    };
    compare(before.files, after.files, "file", WinesOwnFile);
    compare(before.registry, after.registry, "registry key", WinesOwnKey);
    return out;
  }

  // Nothing in the prefix changed since `before` but what Wine changes on its own.
  void ExpectNothingWrittenSince(const PrefixSnapshot& before) {
    std::vector<std::string> changes = Changes(before, Snapshot());
    std::string listed;
    for (const std::string& c : changes) listed += c + "\n";
    EXPECT_TRUE(changes.empty()) << "written before consent:\n" << listed;
  }

  // Closes the window as the system does when the user clicks its close box.
  void CloseWindow() {
    auto kill = vq::testing::RunProgram(
        {{kWine, "taskkill", "/im", "velmoro-quist-host.exe"}, {"WINEDEBUG=-all"}, ""}, "", 30s);
    ASSERT_TRUE(kill.has_value());
  }

  std::string exe_, standin_, peer_;
  fs::path wine_home_;
  PrefixSnapshot before_start_;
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

  // The helpdesk's vq-operator.exe, under Wine too, as this machine's client's
  // ProxyCommand to the program (when the check gives it).
  if (std::string op_exe = Env("VQ_WINE_OPERATOR_EXE"); !op_exe.empty()) {
    ASSERT_EQ(Operator({"known-hosts", "--write", dir_.Join("known_hosts")}).exit_code, 0);
    std::string op_dir = "Z:" + dir_.Join("op");
    for (char& c : op_dir) c = c == '/' ? '\\' : c;
    auto via = vq::testing::RunProgram(
        {{"ssh", "-F", "none", "-o", "User=quillan", "-i", dir_.Join("op_key"), "-o",
          "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
          "UserKnownHostsFile=" + dir_.Join("known_hosts"), "-o", "StrictHostKeyChecking=yes", "-o",
          "ProxyCommand=env WINEDEBUG=-all " + std::string(kWine) + " '" + op_exe +
              "' proxy --dir '" + op_dir + "'",
          "vq-" + peer_, "echo via-exe-%OS%& exit 4"},
         {},
         ""},
        "", 120s);
    ASSERT_TRUE(via);
    EXPECT_EQ(via->exit_code, 4) << via->err;
    EXPECT_NE(via->out.find("via-exe-Windows_NT"), std::string::npos) << via->out;
  }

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
  auto atHome = vq::testing::ReadFile((wine_home_ / "big.bin").string());
  EXPECT_TRUE(atHome && *atHome == data) << wine_home_;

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
