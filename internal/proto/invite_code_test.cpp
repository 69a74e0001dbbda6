// Invite codes: built by the operator's side, read by the host.
#include "internal/proto/invite_code.h"

#include <gtest/gtest.h>

#include "internal/base/base64url.h"
#include "internal/base/hex.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/crypto.h"

namespace vq::proto {
namespace {

const std::string kTooLong = "输入内容过长（超过 4096 字节），请确认仅粘贴单条一次性邀请码";
const std::string kPasteFirst = "请先粘贴协助者发来的一次性邀请码（以 vq1: 开头）";
const std::string kLength = "邀请码长度不正确，请确认已完整复制整条邀请码";
const std::string kPrefix = "邀请码缺少 vq1: 前缀或版本不受支持，请核对协助者发来的完整邀请码";
const std::string kSeparator = "邀请码格式损坏（缺少校验分隔符），请确认已完整复制";
const std::string kCheckLength = "邀请码校验段长度错误，可能复制不完整";
const std::string kCheckFormat = "邀请码校验段格式错误，可能被误改或复制不完整";
const std::string kChecksum = "邀请码校验未通过（可能复制截断或字符被改动），请重新完整复制";
const std::string kDecoding = "邀请码内容解码失败，请确认未遗漏字符";
const std::string kStructure = "邀请码数据结构非法或包含未授权字段：";

Invitation ValidInvitation() {
  Invitation inv;
  inv.Version = 1;
  inv.PeerID = "peer-0001_abc";
  inv.Alias = "张三的电脑";
  inv.RelayURL = "https://relay.example:8443/";
  inv.TLSPin = std::string(64, 'c');
  inv.ClaimToken = "claim-token-0123456789-abcdefghijk";
  inv.PairKey = base64url::Encode(std::string(32, '\x01'));
  inv.OperatorPubKey = operatorlib::Ed25519SSHPubKey(std::string(32, '\x02'));
  inv.ExpiresAt = "2026-12-19T15:50:57Z";
  return inv;
}

std::string Message(const Result<Invitation>& r) {
  return r.has_value() ? "" : r.error().message();
}

// A code around an arbitrary payload text, with a correct check.
std::string CodeForPayload(const std::string& payload) {
  return "vq1:" + payload + "." + inviteCodeCheck8(payload);
}

TEST(InviteCodeCheck8, IsTheDigestPrefixOfTheTaggedPayload) {
  // Independently computed: printf 'vq1\0abc' | sha256sum
  EXPECT_EQ(hex::Encode(Sha256(std::string("vq1\0abc", 7))).substr(0, 8), inviteCodeCheck8("abc"));
  EXPECT_EQ(inviteCodeCheck8("abc"), "38aee20c");
  EXPECT_EQ(inviteCodeCheck8(""), hex::Encode(Sha256(std::string("vq1\0", 4))).substr(0, 8));
}

TEST(DecodeInviteCode, RoundTripsTheInvitationExactlyAsWritten) {
  const Invitation want = ValidInvitation();
  auto got = DecodeInviteCode(operatorlib::MakeInviteCode(want));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);  // the trailing "/" of relay_url stays
}

TEST(DecodeInviteCode, InvisibleCharactersAnywhereAreIgnored) {
  const Invitation want = ValidInvitation();
  const std::string code = operatorlib::MakeInviteCode(want);
  const char* noise[] = {"\n", "\r\n", " ", "\t", "\u3000", "\u00a0", "\u200b", "\ufeff", "\u2028"};
  for (const char* n : noise) {
    // At the start, inside the prefix, inside the payload, around the dot, inside the
    // check and at the end.
    std::string text = code;
    for (std::size_t at : {text.size(), text.size() - 3, text.size() - 9, text.size() / 2,
                           std::size_t{2}, std::size_t{0}}) {
      text.insert(at, n);
    }
    auto got = DecodeInviteCode(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(DecodeInviteCode, SizeLimits) {
  const std::string code = operatorlib::MakeInviteCode(ValidInvitation());
  // 4096 bytes of which a valid code remains: accepted; one byte more: refused first.
  std::string padded = code + std::string(4096 - code.size(), ' ');
  EXPECT_EQ(Message(DecodeInviteCode(padded)), "");
  EXPECT_EQ(Message(DecodeInviteCode(padded + " ")), kTooLong);
  EXPECT_EQ(Message(DecodeInviteCode(std::string(4097, 'x'))), kTooLong);
  EXPECT_EQ(Message(DecodeInviteCode("")), kPasteFirst);
  EXPECT_EQ(Message(DecodeInviteCode(" \n\t\u3000")), kPasteFirst);
  EXPECT_EQ(Message(DecodeInviteCode("\ufeff\ufeff")), kPasteFirst);
  // A second pasted code behind the first.
  std::string twice = code + "\n" + code;
  EXPECT_EQ(Message(DecodeInviteCode(twice)), kSeparator);
  std::string many;
  while (many.size() <= 2048) many += code;
  EXPECT_EQ(Message(DecodeInviteCode(many)), kLength);

  // The shortest payload that reaches 64 bytes: 51 characters.
  std::string p51(51, 'A');
  EXPECT_EQ(CodeForPayload(p51).size(), 64u);
  EXPECT_NE(Message(DecodeInviteCode(CodeForPayload(p51))), kLength);
  std::string p50(50, 'A');
  EXPECT_EQ(Message(DecodeInviteCode(CodeForPayload(p50))), kLength);
  std::string p2035(2035, 'A');
  EXPECT_NE(Message(DecodeInviteCode(CodeForPayload(p2035))), kLength);
  EXPECT_EQ(Message(DecodeInviteCode(CodeForPayload(p2035 + "A"))), kLength);
  // Invalid UTF-8 counts as three bytes (U+FFFD) after stripping.
  std::string p49_invalid = std::string(49, 'A') + "\xff";
  EXPECT_EQ(Message(DecodeInviteCode(CodeForPayload(p49_invalid))), kChecksum);
}

TEST(DecodeInviteCode, EachStepAndItsMessage) {
  const std::string code = operatorlib::MakeInviteCode(ValidInvitation());
  const std::string payload = code.substr(4, code.size() - 4 - 9);
  auto with_check = [&](std::string check) { return "vq1:" + payload + "." + check; };
  std::string changed_payload = payload;
  changed_payload[10] = changed_payload[10] == 'A' ? 'B' : 'A';
  std::string unused_bits = std::string(50, 'A') + "B";  // 51 chars: "B" sets an unused bit
  auto json_code = [](const std::string& json) { return operatorlib::MakeInviteCode(json); };
  Invitation colon_pin = ValidInvitation();
  colon_pin.TLSPin = "AB:CD";

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"upper-case prefix", "VQ1:" + code.substr(4), kPrefix},
      {"other version", "vq2:" + code.substr(4), kPrefix},
      {"no prefix", code.substr(4) + "AAAA", kPrefix},
      {"no separator", "vq1:" + payload + "0123abcd", kSeparator},
      {"two separators", "vq1:" + payload + ".x." + inviteCodeCheck8(payload), kSeparator},
      {"check 7", with_check(inviteCodeCheck8(payload).substr(0, 7)), kCheckLength},
      {"check 9", with_check(inviteCodeCheck8(payload) + "0"), kCheckLength},
      {"last character cut off", code.substr(0, code.size() - 1), kCheckLength},
      {"check upper case", with_check("ABCDEF01"), kCheckFormat},
      {"check upper case of the right digest",
       [&] {
         std::string c = inviteCodeCheck8(payload);
         for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         if (c == inviteCodeCheck8(payload)) c[0] = 'G';
         return with_check(c);
       }(),
       kCheckFormat},
      {"check non-hex", with_check("0123456g"), kCheckFormat},
      {"payload character changed", "vq1:" + changed_payload + "." + inviteCodeCheck8(payload),
       kChecksum},
      {"check digit changed",
       with_check(std::string(inviteCodeCheck8(payload))
                      .replace(7, 1, inviteCodeCheck8(payload)[7] == '0' ? "1" : "0")),
       kChecksum},
      {"payload unused bits", CodeForPayload(unused_bits), kDecoding},
      {"payload with padding", CodeForPayload(payload + "="), kDecoding},
      {"extra key", json_code(R"({"version":1,"extra":"x","peer_id":"abcdefgh"})"),
       kStructure + "json: unknown field at line 1, column 14"},
      {"trailing json", json_code(operatorlib::EncodeInvitationJSON(ValidInvitation()) + "{}"),
       kStructure + "unexpected trailing JSON data"},
      {"strict pin", operatorlib::MakeInviteCode(colon_pin),
       "证书指纹长度非法（须为 64 位小写十六进制或为空）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(DecodeInviteCode(c.text)), c.want) << c.name;
  }
}

TEST(DecodeInviteCode, ContentErrorsComeAfterTheEnvelopeChecks) {
  // Valid JSON, unknown key and bad version; with a broken check only the checksum
  // is reported, with a good one the JSON, and with good JSON the validation.
  std::string bad_json = operatorlib::MakeInviteCode(
      std::string(R"({"version":2,"x":1,"alias":")") + std::string(40, 'a') + "\"}");
  std::string broken = bad_json;
  broken[6] = broken[6] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Message(DecodeInviteCode(broken)), kChecksum);
  EXPECT_EQ(Message(DecodeInviteCode(bad_json)),
            kStructure + "json: unknown field at line 1, column 14");
  Invitation v2 = ValidInvitation();
  v2.Version = 2;
  EXPECT_EQ(Message(DecodeInviteCode(operatorlib::MakeInviteCode(v2))),
            "不支持的邀请版本（仅支持 version=1）");

  // The JSON reader's error stays attached as the cause.
  auto r = DecodeInviteCode(bad_json);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "json: unknown field at line 1, column 14");
}

}  // namespace
}  // namespace vq::proto
