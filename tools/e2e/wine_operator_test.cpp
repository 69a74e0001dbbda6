// The helpdesk's side on Windows, under Wine: vq-operator.exe taken from the helpdesk
// kit it makes, unpacked into a folder with a blank and Chinese in its name, mints an
// invitation at vq-relay through an operator profile in %AppData%, makes the user's
// help package with the host's program from beside it, and is the ProxyCommand
// through which this machine's OpenSSH client reaches a host (the host's controller
// in this process) and runs a command, moves files and takes a screenshot; then
// lists, ends and revokes. scripts/check-windows runs it (label "wine") with the
// Windows programs built and a Wine prefix; elsewhere it skips. Wine has no OpenSSH
// of its own, so ssh.exe's part is proven on Windows only: here the tool must say so
// in one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/random.h"
#include "internal/hostui/controller.h"
#include "internal/proto/crypto.h"
#include "testing/controller/host_under_test.h"
#include "testing/env/env_guard.h"
#include "testing/sshclient/sshclient.h"
#include "tools/e2e/relay_test.h"
#include "tools/e2e/wine_test.h"

namespace vq::e2e {
namespace {

using namespace std::chrono_literals;
using hostui::UIState;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// This machine's path as Wine's programs name it (drive Z: is the root).
std::string WinePath(const std::string& path) {
  std::string w = "Z:" + path;
  for (char& c : w) c = c == '/' ? '\\' : c;
  return w;
}

std::string Sha256Of(const std::string& path) {
  auto data = vq::testing::ReadFile(path);
  return data ? hex::Encode(proto::Sha256(*data)) : "unreadable " + path;
}

class WineOperatorTest : public RelayTest {
 protected:
  WineOperatorTest() : RelayTest("vq-wine-operator-") {}

  void SetUp() override {
    built_exe_ = Env("VQ_WINE_OPERATOR_EXE");
    if (built_exe_.empty() || Env("WINEPREFIX").empty()) {
      GTEST_SKIP() << "needs vq-operator.exe and a Wine prefix: scripts/check-windows runs it";
    }
    wine_home_ = FindWineHome();
    ASSERT_FALSE(wine_home_.empty()) << "no Wine user profile";
    // The tool's own folder in the Wine user's %AppData%, fresh for this test.
    app_dir_ = wine_home_ / "AppData" / "Roaming" / "vq-operator";
    fs::remove_all(app_dir_);
    home_ = dir_.Join("home");
    fs::create_directories(home_);
    home_env_.Set(home_.c_str());
    ASSERT_NO_FATAL_FAILURE(StartRelay(0, 10s));
  }

  void TearDown() override {
    host_.Stop();
    relay_.reset();
    if (!app_dir_.empty()) fs::remove_all(app_dir_);
  }

  // vq-operator.exe under Wine, as the helpdesk runs it from the unpacked kit.
  vq::testing::Outcome Exe(std::vector<std::string> args, std::string stdin_data = "") {
    args.insert(args.begin(), {kWine, exe_});
    auto out = vq::testing::RunProgram({args, {"WINEDEBUG=-all"}, dir_.path()}, stdin_data, 120s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  }

  // The kit made by the built vq-operator.exe (velmoro-quist-host.exe beside it) and
  // unpacked; exe_ is the kit's vq-operator.exe from then on.
  void UnpackKit() {
    exe_ = built_exe_;
    auto kit = Exe({"kit", "--out", WinePath(dir_.Join("kit.zip"))});
    ASSERT_EQ(kit.exit_code, 0) << kit.err;
    const std::string folder = dir_.Join("帮助台 工具包");
    auto unzip = vq::testing::RunProgram(
        {{"unzip", "-q", dir_.Join("kit.zip"), "-d", folder}, {}, ""}, "", 60s);
    ASSERT_TRUE(unzip && unzip->exit_code == 0);
    for (const char* name : {"vq-operator.exe", "velmoro-quist-host.exe", "README-helpdesk.txt"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / name)) << name;
    }
    auto readme = vq::testing::ReadFile(folder + "/README-helpdesk.txt");
    ASSERT_TRUE(readme);
    EXPECT_NE(readme->find("帮助台"), std::string::npos);
    EXPECT_NE(readme->find("Ending and revoking"), std::string::npos);
    exe_ = folder + "/vq-operator.exe";
  }

  // The helpdesk's first run: its operator at the relay, the token into the profile
  // through standard input, a key of its own in a folder with a blank and Chinese.
  void FirstRun() {
    auto added = Relay({"operator", "add", "helpdesk"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    token_ = added.out;
    auto prof = Exe(
        {"profile", "set", "--relay-info", WinePath(dir_.Join("relay/relay.json")), "--token", "-"},
        added.out);
    ASSERT_EQ(prof.exit_code, 0) << prof.err;
    EXPECT_TRUE(fs::is_regular_file(app_dir_ / "profile.json")) << prof.out;
    fs::create_directories(dir_.Join("密钥 key"));
    key_ = dir_.Join("密钥 key/id_ed25519");
    auto keygen = vq::testing::RunProgram(
        {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "helpdesk", "-f", key_}, {}, ""}, "",
        20s);
    ASSERT_TRUE(keygen && keygen->exit_code == 0);
  }

  void StartHost(const std::string& invite_json) {
    ASSERT_NO_FATAL_FAILURE(host_.Start(invite_json, dir_.Join("state")));
    peer_ = host_.PeerID();
    ASSERT_TRUE(host_.WaitState(UIState::waiting, 20s));
  }

  // This machine's OpenSSH client with vq-operator.exe under Wine as its ProxyCommand,
  // the host key pinned from the session ticket as vq-operator.exe opened it.
  std::vector<std::string> Client(const char* program, std::vector<std::string> rest) {
    std::vector<std::string> a = {
        program,
        "-F",
        "none",
        "-o",
        "User=quillan",
        "-o",
        "IdentityFile=\"" + key_ + "\"",
        "-o",
        "IdentitiesOnly=yes",
        "-o",
        "BatchMode=yes",
        "-o",
        "UserKnownHostsFile=" + dir_.Join("known_hosts"),
        "-o",
        "StrictHostKeyChecking=yes",
        "-o",
        "ProxyCommand=env WINEDEBUG=-all " + std::string(kWine) + " '" + exe_ + "' proxy"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  vq::testing::Outcome Run(std::vector<std::string> argv, std::string stdin_data = "") {
    auto out = vq::testing::RunProgram({argv, {}, ""}, stdin_data, 120s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : vq::testing::Outcome{};
  }

  std::string built_exe_, exe_, key_, home_, peer_, token_;
  fs::path wine_home_, app_dir_;
  vq::testing::EnvGuard home_env_{"HOME"};
  hostui::testing::HostUnderTest host_;
};

TEST_F(WineOperatorTest, FromTheKitToAHostAndBack) {
  ASSERT_NO_FATAL_FAILURE(UnpackKit());
  ASSERT_NO_FATAL_FAILURE(FirstRun());

  // Minting, into the operator folder in %AppData%.
  auto t0 = Clock::now();
  auto inv = Exe({"invite", "--key", WinePath(key_ + ".pub"), "--alias", "端到端 测试"});
  ASSERT_EQ(inv.exit_code, 0) << inv.err;
  std::printf("wine operator: vq-operator.exe invite %.2f s\n", Seconds(Clock::now() - t0));
  EXPECT_EQ(inv.out.rfind("vq1:", 0), 0u) << inv.out;
  const fs::path folder = app_dir_ / "operator";
  for (const char* f : {"operator.json", "invite.json", "invite-code.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / f)) << f;
  }

  // Before the user starts: one line that says so.
  auto early = Exe({"known-hosts"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.err.find("no session is running"), std::string::npos) << early.err;

  // The user's package, the host's program taken from beside vq-operator.exe.
  t0 = Clock::now();
  auto pkg = Exe({"package"});
  ASSERT_EQ(pkg.exit_code, 0) << pkg.err;
  std::printf("wine operator: vq-operator.exe package %.2f s\n", Seconds(Clock::now() - t0));
  std::string zip = pkg.out.substr(0, pkg.out.find_last_not_of("\r\n") + 1);
  EXPECT_NE(zip.find("velmoro-quist-host-"), std::string::npos) << zip;
  auto unzip = vq::testing::RunProgram(
      {{"unzip", "-q", (folder / fs::path(zip.substr(zip.find_last_of('\\') + 1))).string(), "-d",
        dir_.Join("package")},
       {},
       ""},
      "", 60s);
  ASSERT_TRUE(unzip && unzip->exit_code == 0) << zip;
  EXPECT_EQ(Sha256Of(dir_.Join("package/velmoro-quist-host.exe")),
            Sha256Of(fs::path(exe_).parent_path().string() + "/velmoro-quist-host.exe"));

  ASSERT_NO_FATAL_FAILURE(StartHost(dir_.Join("package/invite.json")));
  auto kh = Exe({"known-hosts", "--write", WinePath(dir_.Join("known_hosts"))});
  ASSERT_EQ(kh.exit_code, 0) << kh.err;

  // A command and its exit status through vq-operator.exe proxy.
  t0 = Clock::now();
  auto out = Run(Client("ssh", {"vq-" + peer_, "echo out $((6*7)); exit 7"}));
  std::printf("wine operator: first command through vq-operator.exe proxy %.2f s\n",
              Seconds(Clock::now() - t0));
  EXPECT_EQ(out.exit_code, 7) << out.err;
  EXPECT_EQ(out.out, "out 42\n");

  // Files there and back.
  auto bytes = SecureRandomBytes(4 << 20);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(vq::testing::WriteFile(dir_.Join("up.bin"), *bytes));
  ASSERT_TRUE(vq::testing::WriteFile(
      dir_.Join("batch"),
      "put " + dir_.Join("up.bin") + " up.bin\nget up.bin " + dir_.Join("back.bin") + "\n"));
  t0 = Clock::now();
  auto sftp = Run(Client("sftp", {"-b", dir_.Join("batch"), "vq-" + peer_}));
  ASSERT_EQ(sftp.exit_code, 0) << sftp.err;
  std::printf("wine operator: sftp put and get of 4 MiB %.2f s\n", Seconds(Clock::now() - t0));
  const std::string want = Sha256Of(dir_.Join("up.bin"));
  EXPECT_EQ(Sha256Of(home_ + "/up.bin"), want);
  EXPECT_EQ(Sha256Of(dir_.Join("back.bin")), want);

  // A screenshot over its subsystem, where the host has an X server.
  if (!Env("DISPLAY").empty()) {
    auto shot = Run(Client("ssh", {"-T", "-s", "vq-" + peer_, "velmoro-quist-screenshot-v1"}),
                    "{\"format\":\"png\"}\n");
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    auto nl = shot.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << shot.err;
    auto reply = nlohmann::json::parse(shot.out.substr(0, nl), nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << shot.out.substr(0, nl);
    std::string image = shot.out.substr(nl + 1);
    EXPECT_EQ(reply.value("bytes", -1), static_cast<long>(image.size()));
    EXPECT_EQ(reply.value("sha256", ""), hex::Encode(proto::Sha256(image)));
    EXPECT_EQ(image.compare(1, 3, "PNG"), 0);
  }

  // The client the tool would run: Wine has none, which it says in one line.
  auto ssh = Exe({"ssh", "--", "echo hi"});
  EXPECT_EQ(ssh.exit_code, 1);
  EXPECT_NE(ssh.err.find("no ssh.exe found"), std::string::npos) << ssh.err;
  EXPECT_EQ(ssh.err.find('\n'), ssh.err.size() - 1) << ssh.err;

  // The peer's state, its end and its revocation.
  auto sessions = Exe({"sessions"});
  ASSERT_EQ(sessions.exit_code, 0) << sessions.err;
  EXPECT_NE(sessions.out.find(peer_), std::string::npos) << sessions.out;
  EXPECT_NE(sessions.out.find("active"), std::string::npos) << sessions.out;
  auto end = Exe({"end"});
  ASSERT_EQ(end.exit_code, 0) << end.err;
  ASSERT_TRUE(host_.WaitState(UIState::ended_retryable, 20s));
  auto after = Run(Client("ssh", {"vq-" + peer_, "true"}));
  EXPECT_NE(after.exit_code, 0);
  auto revoke = Exe({"revoke", peer_});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  auto json = Exe({"sessions", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"revoked\""), std::string::npos) << json.out;

  // A relay that is not the one pinned, and one that is not there: one line each.
  ASSERT_TRUE(vq::testing::WriteFile(dir_.Join("token"), token_));
  ASSERT_EQ(::chmod(dir_.Join("token").c_str(), 0600), 0);
  struct {
    std::string url, pin, want;
  } relays[] = {
      {"https://127.0.0.1:" + std::to_string(relay_port_), std::string(64, '0'), "pin mismatch"},
      {"https://127.0.0.1:1", std::string(64, '0'), "cannot reach the relay"},
  };
  for (const auto& r : relays) {
    auto refused = Exe({"sessions", "--relay", r.url, "--pin", r.pin, "--operator-token-file",
                        WinePath(dir_.Join("token"))});
    EXPECT_EQ(refused.exit_code, 1) << r.want;
    EXPECT_NE(refused.err.find(r.want), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
  }
}

}  // namespace
}  // namespace vq::e2e
