// Invite intake on both roads, against the state directory on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/filelock/filelock.h"
#include "internal/hostui/controller.h"
#include "internal/hostui/controller_impl.h"
#include "internal/hostui/host_state.h"
#include "internal/hostui/test_peer.h"
#include "internal/proto/invite_code.h"
#include "testing/controller/controller_testing.h"

namespace vq::hostui {
namespace {

using testing::EnvGuard;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kURL[] = "https://relay.example:8443";
const std::string kPin = std::string(64, 'a');

class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() : home_("VELMORO_QUIST_HOST_HOME", tmp_.Join("states").c_str()) {}

  proto::Invitation Invite() { return testing::MakeInvite(kURL, kPin, key_.pub_b64); }
  std::string WriteFile(std::string_view name, std::string_view text) {
    std::string p = tmp_.Join(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string StateDir(const proto::Invitation& inv) {
    return tmp_.Join("states") + "/" + inv.PeerID;
  }

  // The three readers of JSON that the host is given, each with the text its
  // refusal puts on screen (none when the text is accepted). A file and a code go
  // through the generic controller, whose invite error the window shows as it is;
  // the start-up shows a failed read of the host record behind a sentence of its own.
  std::optional<std::string> ViaFile(const std::string& text) {
    // ("nul.json" would name the NUL device on Windows)
    const std::string path = WriteFile("given.json", text);
    auto c = NewGenericController();
    if (c->SubmitInviteFile(path)) return std::nullopt;
    EXPECT_EQ(c->Snapshot().InviteError, LoadInvitation(path).error().message());
    return c->Snapshot().InviteError;
  }
  std::optional<std::string> ViaCode(const std::string& text) {
    const std::string payload = base64url::Encode(text);
    auto c = NewGenericController();
    if (c->SubmitInviteCode("vq1:" + payload + "." + proto::inviteCodeCheck8(payload))) {
      return std::nullopt;
    }
    return c->Snapshot().InviteError;
  }
  std::optional<std::string> ViaRecord(const std::string& text) {
    auto r = loadHostState(WriteFile("host_state.json", text));
    if (r) return std::nullopt;
    return r.error().message();
  }

  TempDir tmp_;
  EnvGuard home_;
  EnvGuard override_{"VELMORO_QUIST_RELAY_OVERRIDE", nullptr};
  testing::SSHKey key_;
};

TEST_F(IntakeTest, CodeAcceptedWithoutTouchingDisk) {
  auto c = NewGenericController();
  ASSERT_FALSE(c->SubmitInviteCode("vq1:garbage").has_value());
  EXPECT_FALSE(c->Snapshot().InviteError.empty());

  auto inv = Invite();
  ASSERT_TRUE(c->SubmitInviteCode("  " + operatorlib::MakeInviteCode(inv) + "\n").has_value());
  auto s = c->Snapshot();
  EXPECT_EQ(s.State, UIState::awaiting_consent);
  EXPECT_EQ(s.StatusLine, "等待您的确认（尚未连接任何服务器）");
  EXPECT_EQ(s.DetailLine,
            "点击「允许并开始本次协助」后才会连接协助服务器并开启限时协助（默认 2 小时）。");
  EXPECT_EQ(s.InviteError, "");  // the earlier error is cleared
  EXPECT_EQ(s.Alias, "王五的电脑");
  EXPECT_EQ(s.PeerID, inv.PeerID);
  EXPECT_TRUE(s.CanConsent);
  EXPECT_TRUE(s.CanChangeInvite);
  EXPECT_FALSE(s.EnteredViaInteractivePaste);
  EXPECT_FALSE(fs::exists(tmp_.Join("states")));
}

TEST_F(IntakeTest, FileAcceptedAndCanonicalised) {
  auto inv = Invite();
  inv.RelayURL = "https://relay.example:8443//";
  inv.TLSPin = "AA:" + std::string(62, 'A');
  std::string path = WriteFile("invite.json", operatorlib::EncodeInvitationJSON(inv));

  auto loaded = LoadInvitation(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->RelayURL, kURL);
  EXPECT_EQ(loaded->TLSPin, std::string(64, 'a'));

  auto c = NewGenericController();
  ASSERT_TRUE(c->SubmitInviteFile(path).has_value());
  EXPECT_EQ(c->Snapshot().State, UIState::awaiting_consent);
  EXPECT_FALSE(fs::exists(tmp_.Join("states")));
}

TEST_F(IntakeTest, FileFailures) {
  auto inv = Invite();
  std::string json = operatorlib::EncodeInvitationJSON(inv);
  auto bad = inv;
  bad.Version = 2;
  std::string padded = json + std::string(65536 - json.size() + 1, ' ');
  struct Case {
    const char* name;
    std::string path;
    std::string prefix;  // the whole message starts with this
  } cases[] = {
      {"missing", tmp_.Join("nope.json"), "open " + tmp_.Join("nope.json") + ": "},
      {"too large", WriteFile("big.json", padded), "邀请文件格式错误: request body too large"},
      {"not json", WriteFile("x.json", "{"), "邀请文件格式错误: "},
      {"unknown key", WriteFile("k.json", json.substr(0, json.size() - 1) + R"(,"x":1})"),
       "邀请文件格式错误: "},
      {"two objects", WriteFile("t.json", json + json),
       "邀请文件格式错误: unexpected trailing JSON data"},
      {"invalid", WriteFile("v.json", operatorlib::EncodeInvitationJSON(bad)),
       "邀请文件无效: 不支持的邀请版本（仅支持 version=1）"},
  };
  auto c = NewGenericController();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = c->SubmitInviteFile(k.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(k.prefix));
    auto s = c->Snapshot();
    EXPECT_EQ(s.InviteError, st.error().message());
    EXPECT_EQ(s.State, UIState::awaiting_invite);
    EXPECT_EQ(s.PeerID, "");
  }
  // Exactly at the limit is fine.
  std::string exact = json + std::string(65536 - json.size(), ' ');
  EXPECT_TRUE(LoadInvitation(WriteFile("exact.json", exact)).has_value());
  EXPECT_FALSE(fs::exists(tmp_.Join("states")));
}

// A NUL byte is trailing data like any other for every reader of JSON the host is
// given: the invitation file, an invite code's payload and the host record.
TEST_F(IntakeTest, NothingMayFollowTheValueBehindANulByte) {
  const std::string first = operatorlib::EncodeInvitationJSON(Invite());
  const std::string second = operatorlib::EncodeInvitationJSON(Invite());
  const std::string record =
      encodeHostState({"peer-0001", "https://r.example", "", "", "tok", false, 0});
  const std::string nul(1, '\0');
  struct Reader {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> read;
    std::string value;
    std::string refusal;
  } readers[] = {
      {"invitation file", [this](const auto& t) { return ViaFile(t); }, first,
       "邀请文件格式错误: unexpected trailing JSON data"},
      {"invite code", [this](const auto& t) { return ViaCode(t); }, first,
       "邀请码数据结构非法或包含未授权字段：unexpected trailing JSON data"},
      {"host_state.json", [this](const auto& t) { return ViaRecord(t); }, record,
       "unexpected trailing JSON data"},
  };
  const std::string tails[] = {nul, nul + "junk", nul + "{}", nul + second, "\n" + nul + "\n"};
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read(r.value + "\n"), std::nullopt);
    for (const auto& tail : tails) {
      EXPECT_EQ(r.read(r.value + tail), r.refusal) << ::testing::PrintToString(tail);
    }
  }
}

// A refusal says where the text went wrong and how, but never quotes what was read
// there: the files and codes hold the pair key, the claim token and the host token,
// and users pass the window on as a screenshot. Each case puts a secret at the
// point of failure; no run of 8 of its characters may reach the text.
TEST_F(IntakeTest, RefusalsNeverQuoteTheSecretRead) {
  const std::string secret = "DYL1Tzo4gf-LssoVjGHoFfbIojISCkAjXq9wZ3mN7bE";
  struct Case {
    const char* name;
    std::string text;  // "KEY" stands for the field that holds the secret
    std::string kind;  // what the refusal must still say
  } cases[] = {
      {"cut inside the value", R"({"version":1,"KEY":")" + secret.substr(0, 32),
       "at line 1, column "},
      {"cut inside a key", R"({"version":1,")" + secret.substr(0, 32),
       "parse error at line 1, column 47: syntax error while parsing object key - invalid "
       "string: missing closing quote"},
      {"bad escape",
       R"({"version":1,"KEY":")" + secret.substr(0, 30) + "\\q" + secret.substr(30) + "\"}",
       "invalid string: forbidden character after backslash"},
      {"control character", "{\n  \"KEY\": \"" + secret + "\t\"\n}", "at line 2, column "},
      {"invalid UTF-8", R"({"KEY":")" + secret + "\xff\"}",
       "invalid string: ill-formed UTF-8 byte"},
      {"bad unicode escape", R"({"KEY":")" + secret + R"(\u12x4"})",
       "'\\u' must be followed by 4 hex digits"},
      {"no colon", R"({"KEY" ")" + secret + R"("})",
       "parsing object separator - unexpected string literal; expected ':'"},
      {"bare word", R"({"KEY":)" + secret + "}", "invalid literal"},
      {"wrong type", R"({"KEY":[")" + secret + R"("]})", "must be a string (got array)"},
      {"unknown key", "{\n  \"version\": 1,\n  \"" + secret + "\": \"x\"\n}",
       "json: unknown field at line 3, column 3"},
      {"data after the value", R"({"KEY":"x"} )" + secret, "unexpected trailing JSON data"},
  };
  struct Reader {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> read;
    std::string key;
    std::string sentence;
    bool lenient;  // ignores unknown keys
  } readers[] = {
      {"invitation file", [this](const auto& t) { return ViaFile(t); }, "pair_key",
       "邀请文件格式错误: ", false},
      {"invite code", [this](const auto& t) { return ViaCode(t); }, "claim_token",
       "邀请码数据结构非法或包含未授权字段：", false},
      {"host_state.json", [this](const auto& t) { return ViaRecord(t); }, "host_token", "", true},
  };
  for (const auto& r : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      std::string text = c.text;
      if (auto at = text.find("KEY"); at != std::string::npos) text.replace(at, 3, r.key);
      auto shown = r.read(text);
      if (r.lenient && std::string_view(c.name) == "unknown key") {
        EXPECT_EQ(shown, std::nullopt);
        continue;
      }
      ASSERT_TRUE(shown.has_value());
      EXPECT_TRUE(shown->starts_with(r.sentence)) << *shown;
      EXPECT_THAT(*shown, ::testing::HasSubstr(c.kind));
      std::string quoted;
      for (std::size_t i = 0; i + 8 <= secret.size() && quoted.empty(); ++i) {
        if (shown->find(secret.substr(i, 8)) != std::string::npos) quoted = secret.substr(i, 8);
      }
      EXPECT_EQ(quoted, "") << *shown;
    }
  }
}

TEST_F(IntakeTest, GenericIntakeFailures) {
  auto inv = Invite();
  const std::string code = operatorlib::MakeInviteCode(inv);

  {
    SCOPED_TRACE("state directory");
#ifdef _WIN32
    EnvGuard appdata("AppData", nullptr);
#else
    EnvGuard xdg("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
#endif
    home_.Unset();
    auto c = NewGenericController();
    auto st = c->SubmitInviteCode(code);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(c->Snapshot().InviteError, ::testing::StartsWith("无法解析本地状态目录："));
    home_.Set(tmp_.Join("states").c_str());
  }
  {
    SCOPED_TRACE("lock probe");
    fs::create_directories(StateDir(inv) + "/session.lock");  // a directory cannot be locked
    auto c = NewGenericController();
    ASSERT_FALSE(c->SubmitInviteCode(code).has_value());
    EXPECT_THAT(c->Snapshot().InviteError, ::testing::StartsWith("检查单实例锁失败："));
    EXPECT_EQ(c->Snapshot().State, UIState::awaiting_invite);
    fs::remove_all(tmp_.Join("states"));
  }
  {
    SCOPED_TRACE("held elsewhere");
    auto release = filelock::TryAcquire(StateDir(inv) + "/session.lock");
    ASSERT_TRUE(release.has_value());
    auto c = NewGenericController();
    auto st = c->SubmitInviteCode(code);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), filelock::ErrAlreadyLocked));
    EXPECT_EQ(c->Snapshot().InviteError,
              "该邀请对应的协助窗口已在运行，请关闭原窗口或粘贴新邀请码");
    EXPECT_EQ(c->Snapshot().State, UIState::awaiting_invite);
    (*release)();
    fs::remove_all(tmp_.Join("states"));
  }
  {
    SCOPED_TRACE("override address");
    override_.Set("ftp://nowhere");
    auto c = NewGenericController();
    auto st = c->SubmitInviteCode(code);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(c->Snapshot().InviteError, st.error().message());
    EXPECT_EQ(c->Snapshot().State, UIState::awaiting_invite);
    override_.Unset();
  }
  EXPECT_FALSE(fs::exists(tmp_.Join("states")));
}

TEST_F(IntakeTest, LateSubmissionRecordsNothing) {
  auto first = Invite(), second = Invite();
  auto c = NewGenericController();
  ASSERT_TRUE(c->SubmitInviteCode(operatorlib::MakeInviteCode(first)).has_value());

  auto st = c->SubmitInviteCode(operatorlib::MakeInviteCode(second));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "当前状态不可载入新邀请");
  EXPECT_FALSE(c->SubmitInviteCode("vq1:broken").has_value());
  EXPECT_FALSE(c->SubmitInviteFile(tmp_.Join("none.json")).has_value());
  auto s = c->Snapshot();
  EXPECT_EQ(s.PeerID, first.PeerID);
  EXPECT_EQ(s.InviteError, "");
  EXPECT_EQ(s.State, UIState::awaiting_consent);

  // Dropping the invitation makes room for the other one.
  c->ChangeInvite();
  EXPECT_EQ(c->Snapshot().State, UIState::awaiting_invite);
  EXPECT_EQ(c->Snapshot().PeerID, "");
  ASSERT_TRUE(c->SubmitInviteCode(operatorlib::MakeInviteCode(second)).has_value());
  EXPECT_EQ(c->Snapshot().PeerID, second.PeerID);
}

TEST_F(IntakeTest, OperatorKeyChecks) {
  testing::SSHKey ecdsa(SSH_KEYTYPE_ECDSA_P256);
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"AA=A", "操作端公钥格式错误"},
      {base64url::Encode("not an ssh key blob at all"), "解析操作端公钥失败: "},
      {ecdsa.pub_b64, "操作端公钥算法不受支持（仅支持 ssh-ed25519）"},
  };
  for (const auto& k : cases) {
    auto inv = Invite();
    inv.OperatorPubKey = k.key;
    auto r = buildInviteRuntime(inv, std::chrono::seconds(15));
    ASSERT_FALSE(r.has_value()) << k.want;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(k.want));
  }
  EXPECT_TRUE(buildInviteRuntime(Invite(), std::chrono::seconds(15)).has_value());
}

TEST_F(IntakeTest, NewController) {
  auto inv = Invite();
  auto c = NewController(StateDir(inv), nullptr, nullptr, inv);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto s = (*c)->Snapshot();
  EXPECT_EQ(s.State, UIState::awaiting_consent);
  EXPECT_FALSE(s.GenericMode);
  EXPECT_FALSE(s.CanChangeInvite);
  (*c)->ChangeInvite();
  EXPECT_EQ((*c)->Snapshot().State, UIState::awaiting_consent);

  inv.ClaimToken = "short";
  auto bad = NewController(StateDir(inv), nullptr, nullptr, inv);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "登记令牌（claim_token）长度非法");
  EXPECT_FALSE(fs::exists(tmp_.Join("states")));
}

}  // namespace
}  // namespace vq::hostui
