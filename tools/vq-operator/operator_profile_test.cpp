#include "tools/vq-operator/operator_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testing/env/env_guard.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::opclient {
namespace {

const std::string kPin(64, 'a');

OperatorProfile Good() { return {"https://relay.example:443", kPin, "tok-123_ABC.xyz"}; }

void WriteRaw(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OperatorProfile, SavedOwnerOnlyInAFolderOfItsOwnAndReadBack) {
  testing::TempDir tmp("vq-profile-");
  // The profile's folder does not exist yet, nor does its parent.
  std::string path = tmp.Join("config/vq-operator/profile.json");
  ASSERT_TRUE(SaveOperatorProfile(path, Good()));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("config/vq-operator")), 0700u);
  auto back = LoadOperatorProfile(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->RelayURL, Good().RelayURL);
  EXPECT_EQ(back->TLSPin, kPin);
  EXPECT_EQ(back->Token, Good().Token);

  // Saving again over a file someone loosened makes it owner-only again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveOperatorProfile(path, Good()));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(OperatorProfile, RefusedFilesSayWhatIsWrongAndNeverShowTheToken) {
  const std::string token = "s3cret-token-value";
  const std::string good = R"({"relay_url":"https://r.example","tls_pin":")" + kPin +
                           R"(","operator_token":")" + token + R"("})";
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    mode_t mode;
    std::string says;
  } cases[] = {
      {"missing", "", 0600, "vq-operator profile set"},
      {"readable_by_group", good, 0640, "readable by others"},
      {"readable_by_all", good, 0644, "readable by others"},
      {"not_json", "relay_url=https://r.example", 0600, "is damaged"},
      {"trailing_text", good + " {}", 0600, "is damaged"},
      {"wrong_type",
       R"({"relay_url":"https://r.example","tls_pin":5,"operator_token":")" + token + R"("})", 0600,
       "is damaged"},
      {"no_token", R"({"relay_url":"https://r.example","tls_pin":")" + kPin + R"("})", 0600,
       "token is empty"},
      {"http_url",
       R"({"relay_url":"http://r.example","tls_pin":")" + kPin + R"(","operator_token":")" + token +
           R"("})",
       0600, "not https://"},
      {"short_pin",
       R"({"relay_url":"https://r.example","tls_pin":"abcd","operator_token":")" + token + R"("})",
       0600, "64 lower-case hex"},
      {"upper_case_pin",
       R"({"relay_url":"https://r.example","tls_pin":")" + std::string(64, 'A') +
           R"(","operator_token":")" + token + R"("})",
       0600, "64 lower-case hex"},
      {"token_with_newline",
       R"({"relay_url":"https://r.example","tls_pin":")" + kPin +
           R"(","operator_token":"abc\r\nX-Evil: 1"})",
       0600, "outside visible ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp("vq-profile-");
    std::string path = tmp.Join("profile.json");
    if (!c.text.empty()) WriteRaw(path, c.text, c.mode);
    auto p = LoadOperatorProfile(path);
    ASSERT_FALSE(p.has_value());
    const std::string& msg = p.error().message();
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_EQ(msg.find(token), std::string::npos) << msg;
  }
}

TEST(OperatorProfile, SaveRefusesWhatLoadWouldRefuse) {
  testing::TempDir tmp("vq-profile-");
  std::string path = tmp.Join("profile.json");
  using Break = void (*)(OperatorProfile&);
  for (Break broken :
       std::initializer_list<Break>{[](OperatorProfile& p) { p.RelayURL = "relay.example"; },
                                    [](OperatorProfile& p) { p.RelayURL = "https://:443"; },
                                    [](OperatorProfile& p) { p.TLSPin.pop_back(); },
                                    [](OperatorProfile& p) { p.Token = "two words"; },
                                    [](OperatorProfile& p) { p.Token.clear(); }}) {
    OperatorProfile p = Good();
    broken(p);
    EXPECT_FALSE(SaveOperatorProfile(path, p));
  }
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "a refused profile was written";
}

TEST(OperatorProfile, DefaultPathFollowsTheConfigFolderRules) {
  struct Case {
    const char* name;
    const char* xdg;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"xdg_set", "/srv/conf", "/srv/conf/vq-operator/profile.json"},
      {"xdg_unset", nullptr, "/home/op/.config/vq-operator/profile.json"},
      {"xdg_empty", "", "/home/op/.config/vq-operator/profile.json"},
      {"xdg_relative_ignored", "conf", "/home/op/.config/vq-operator/profile.json"},
  };
  testing::EnvGuard home("HOME", "/home/op");
  testing::EnvGuard xdg("XDG_CONFIG_HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdg.Set(c.xdg);
    auto path = DefaultProfilePath();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, c.want);
  }
}

TEST(OperatorProfile, TokenTrimmedOfTheLineAroundIt) {
  EXPECT_EQ(TrimToken("abc\n"), "abc");
  EXPECT_EQ(TrimToken("  abc \r\n"), "abc");
  EXPECT_EQ(TrimToken("\n"), "");
}

}  // namespace
}  // namespace vq::opclient
