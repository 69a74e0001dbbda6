// The help package, read back by the real unzip (Info-ZIP), as a user's archive tool
// would read it.
#include "tools/helppackage/help_package.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "internal/operatorlib/operatorlib.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::helppackage {
namespace {

using namespace std::chrono_literals;
using vq::testing::RunProgram;

proto::Invitation MakeInvitation(std::string alias) {
  operatorlib::InvitationParams p;
  p.Alias = std::move(alias);
  p.RelayURL = "https://relay.example.test:8443";
  p.TLSPin = std::string(64, 'c');
  p.OperatorPubKey = operatorlib::Ed25519SSHPubKey(std::string(32, '\x05'));
  p.ExpiresAt = std::chrono::system_clock::now() + 24h;
  auto inv = operatorlib::MakeInvitation(p);
  EXPECT_TRUE(inv.has_value());
  return *inv;
}

std::string Unzip(const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> argv = {"unzip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunProgram({argv, {"LC_ALL=C.UTF-8"}, ""}, "", 60s);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return {};
  if (status != nullptr) {
    *status = out->exit_code;
  } else {
    EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  }
  return out->out;
}

TEST(HelpPackage, UnzipsToTheProgramItsInvitationAndTheReadme) {
  vq::testing::TempDir dir("vq-package-");
  proto::Invitation inv = MakeInvitation("王五的笔记本");
  std::string json = operatorlib::EncodeInvitationJSON(inv) + "\n";
  // A program that compresses (zeros) followed by bytes that do not (noise).
  std::string program(1 << 20, '\0');
  std::mt19937 rng(7);
  for (int i = 0; i < (1 << 19); ++i) program += static_cast<char>(rng());
  auto zip = MakeHelpPackage(inv, json, program, 1767225600);  // 2026-01-01T00:00:00Z
  ASSERT_TRUE(zip.has_value()) << zip.error().message();
  ASSERT_TRUE(vq::testing::WriteFile(dir.Join("package.zip"), *zip));

  // Every entry's checksum holds, and the names come out as UTF-8.
  std::string tested = Unzip({"-t", dir.Join("package.zip")});
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  std::string listing = Unzip({"-Z1", dir.Join("package.zip")});
  EXPECT_EQ(listing, "velmoro-quist-host.exe\ninvite.json\n先读我.txt\n");

  Unzip({"-q", dir.Join("package.zip"), "-d", dir.Join("out")});
  EXPECT_EQ(*vq::testing::ReadFile(dir.Join("out/velmoro-quist-host.exe")), program);
  EXPECT_EQ(*vq::testing::ReadFile(dir.Join("out/invite.json")), json);
  EXPECT_EQ(*vq::testing::ReadFile(dir.Join("out/先读我.txt")), Readme(inv));
  EXPECT_LT(zip->size(), program.size()) << "the program is compressed";
}

TEST(HelpPackage, ReadmeIsForNotepadAndNamesThisInvitationsStateDirectory) {
  proto::Invitation inv = MakeInvitation("王五的笔记本");
  std::string text = Readme(inv);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "UTF-8 byte order mark";
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r') << "line ending at " << at;
  }
  for (const std::string& want : {
           "%AppData%\\velmoro-quist-host\\" + inv.PeerID + "\r\n",
           std::string("VELMORO_QUIST_HOST_HOME"),
           "客户备注“王五的笔记本”和核对 ID“" + inv.PeerID + "”",
           std::string(
               "「允许并开始本次协助」之前，程序不会连接任何服务器，也不会在本机写入任何文件"),
           std::string("默认限时 2 小时"),
           std::string("「停止协助并断开」或直接关闭窗口"),
           std::string("删除客户端即可彻底停止使用"),
           std::string("host_state.json"),
           std::string("session.lock"),
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(text.find('{'), std::string::npos) << "every placeholder is filled";

  // The first thing Windows shows for an unsigned program from the internet, and the
  // way past it, told before anything else the user meets.
  const std::string unsigned_exe =
      "双击后 Windows 可能先显示“Windows 已保护你的电脑”：请点击“更多信息”，再点击“仍要运行”。\r\n";
  EXPECT_NE(text.find(unsigned_exe), std::string::npos);
  EXPECT_LT(text.find(unsigned_exe), text.find("二、")) << "in the readme's first section";

  // Without an alias the window shows no alias line, and neither does the readme.
  proto::Invitation noAlias = inv;
  noAlias.Alias.clear();
  std::string bare = Readme(noAlias);
  EXPECT_EQ(bare.find("客户备注"), std::string::npos);
  EXPECT_NE(bare.find("上面写着核对 ID"), std::string::npos);
}

TEST(HelpPackage, ReadmeNamesTheExpiryAndItsTimeZoneOnce) {
  proto::Invitation inv = MakeInvitation("王五的笔记本");
  inv.ExpiresAt = "2027-01-04T16:42:00Z";
  std::string text = Readme(inv);
  const std::string line =
      "这份邀请的有效期至 2027-01-05 00:42（北京时间 UTC+8），过期后不能再开始新的协助。";
  std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
  EXPECT_EQ(text.find("有效期至"), text.rfind("有效期至"));
  std::size_t zone = text.find("北京时间");
  ASSERT_NE(zone, std::string::npos);
  EXPECT_EQ(text.find("北京时间", zone + 1), std::string::npos) << "the time zone named once";
}

}  // namespace
}  // namespace vq::helppackage
