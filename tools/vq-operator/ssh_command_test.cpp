// The written forms, for both clients: what each path becomes, and the paths that
// cannot be written at all.
#include "tools/vq-operator/ssh_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace vq::opclient {
namespace {

const std::string kLong = "C:\\" + std::string(240, 'd') + "\\子目录 with blanks\\known_hosts";

struct PathCase {
  const char* name;
  std::string path;
  SshFlavor flavor;
  std::string want;  // empty: refused
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class SshConfigPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SshConfigPathTest, Writes) {
  const PathCase& c = GetParam();
  auto got = SshConfigPath(c.path, c.flavor);
  if (c.want.empty()) {
    EXPECT_FALSE(got) << *got;
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshConfigPathTest,
    ::testing::Values(
        PathCase{"PosixPlain", "/home/op/known_hosts", SshFlavor::posix, "/home/op/known_hosts"},
        PathCase{"PosixBlank", "/home/op/my folder/kh", SshFlavor::posix,
                 "\"/home/op/my folder/kh\""},
        PathCase{"PosixQuotes", "/tmp/a\"b/c'd", SshFlavor::posix, "\"/tmp/a\\\"b/c'd\""},
        PathCase{"PosixBackslash", "/tmp/a\\b", SshFlavor::posix, "\"/tmp/a\\\\b\""},
        PathCase{"PosixPercent", "/tmp/100%d", SshFlavor::posix, "/tmp/100%%d"},
        PathCase{"PosixChinese", "/home/张三/known_hosts", SshFlavor::posix,
                 "/home/张三/known_hosts"},
        PathCase{"PosixEnvironment", "/tmp/${HOME}/kh", SshFlavor::posix, ""},
        PathCase{"PosixLineBreak", "/tmp/a\nb", SshFlavor::posix, ""},
        PathCase{"WindowsChineseUser", "C:\\Users\\张三\\AppData\\Roaming\\vq-operator\\kh",
                 SshFlavor::windows, "C:/Users/张三/AppData/Roaming/vq-operator/kh"},
        PathCase{"WindowsBlank", "C:\\Users\\Li Wei\\.ssh\\id_ed25519", SshFlavor::windows,
                 "\"C:/Users/Li Wei/.ssh/id_ed25519\""},
        PathCase{"WindowsQuoteInName", "C:\\Users\\o'neil\\kh", SshFlavor::windows,
                 "\"C:/Users/o'neil/kh\""},
        PathCase{"WindowsPercent", "C:\\100%\\kh", SshFlavor::windows, "C:/100%%/kh"},
        PathCase{"WindowsLong", kLong, SshFlavor::windows,
                 "\"C:/" + std::string(240, 'd') + "/子目录 with blanks/known_hosts\""},
        PathCase{"WindowsEnvironment", "C:\\${USERPROFILE}\\kh", SshFlavor::windows, ""},
        PathCase{"Empty", "", SshFlavor::windows, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProxyCase {
  const char* name;
  std::string self, dir;
  SshFlavor flavor;
  std::string want;
  friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyCommandTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyCommandTest, Writes) {
  const ProxyCase& c = GetParam();
  auto got = ProxyCommand(c.self, c.dir, c.flavor);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyCommandTest,
    ::testing::Values(
        ProxyCase{"PosixQuotes", "/opt/vq op/vq-operator", "/home/o'neil/op 1", SshFlavor::posix,
                  "'/opt/vq op/vq-operator' proxy --dir '/home/o'\\''neil/op 1'"},
        ProxyCase{"PosixPercent", "/opt/vq-operator", "/tmp/50%", SshFlavor::posix,
                  "'/opt/vq-operator' proxy --dir '/tmp/50%%'"},
        // Quoted even without a blank: some ports hand a bare path to a shell.
        ProxyCase{"WindowsPlain", "C:\\vq\\vq-operator.exe", "C:\\op", SshFlavor::windows,
                  "\"C:\\vq\\vq-operator.exe\" proxy --dir C:\\op"},
        ProxyCase{"WindowsBlanksAndChinese", "C:\\Program Files\\vq\\vq-operator.exe",
                  "C:\\Users\\张 三\\AppData\\Roaming\\vq-operator\\operator", SshFlavor::windows,
                  "\"C:\\Program Files\\vq\\vq-operator.exe\" proxy --dir "
                  "\"C:\\Users\\张 三\\AppData\\Roaming\\vq-operator\\operator\""},
        // A backslash before the closing quote would escape it.
        ProxyCase{"WindowsTrailingBackslash", "C:\\vq\\vq-operator.exe", "D:\\help desk\\",
                  SshFlavor::windows,
                  "\"C:\\vq\\vq-operator.exe\" proxy --dir \"D:\\help desk\\\\\""},
        ProxyCase{"WindowsPercent", "C:\\vq\\vq-operator.exe", "C:\\100% sure", SshFlavor::windows,
                  "\"C:\\vq\\vq-operator.exe\" proxy --dir \"C:\\100%% sure\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsArgTest, QuotesOnlyWhatNeedsIt) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},           {"", "\"\""},
      {"a b", "\"a b\""},           {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},   {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsArg(c.in), c.want) << c.in;
}

TEST(SshOptionsTest, OnlyThePinnedKeyAndNoGlobalFileOnWindows) {
  SshTarget t{.user = "quillan",
              .identity = "C:\\Users\\Li Wei\\.ssh\\id_ed25519",
              .known_hosts = "C:\\Users\\Li Wei\\op\\known_hosts",
              .self = "C:\\vq\\vq-operator.exe",
              .dir = "C:\\Users\\Li Wei\\op"};
  auto opts = SshOptions(t, SshFlavor::windows);
  ASSERT_TRUE(opts) << opts.error().message();
  auto has = [&](const std::string& o) {
    return std::find(opts->begin(), opts->end(), o) != opts->end();
  };
  EXPECT_TRUE(has("IdentityFile=\"C:/Users/Li Wei/.ssh/id_ed25519\""));
  EXPECT_TRUE(has("UserKnownHostsFile=\"C:/Users/Li Wei/op/known_hosts\""));
  EXPECT_TRUE(has("GlobalKnownHostsFile=\"C:/Users/Li Wei/op/known_hosts\""));
  EXPECT_TRUE(has("StrictHostKeyChecking=yes"));
  for (const auto& o : *opts) EXPECT_EQ(o.find("/dev/null"), std::string::npos) << o;
  auto posix = SshOptions(
      {.user = "quillan", .identity = "/k", .known_hosts = "/kh", .self = "/vq", .dir = "/op"},
      SshFlavor::posix);
  ASSERT_TRUE(posix);
  EXPECT_NE(std::find(posix->begin(), posix->end(), "GlobalKnownHostsFile=/dev/null"),
            posix->end());
}

}  // namespace
}  // namespace vq::opclient
