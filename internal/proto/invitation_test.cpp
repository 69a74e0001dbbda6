// Invitation reading and validation: every rule, its message, and the order in
// which the rules are applied (the first failure is what the user sees).
#include "internal/proto/invitation.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/base64url.h"
#include "internal/base/utf8.h"
#include "internal/operatorlib/operatorlib.h"

namespace vq::proto {
namespace {

const std::string kPin = std::string(64, 'a');

Invitation ValidInvitation() {
  Invitation inv;
  inv.Version = 1;
  inv.PeerID = "peer-0001_abc";
  inv.Alias = "张三的电脑";
  inv.RelayURL = "https://relay.example:8443";
  inv.TLSPin = kPin;
  inv.ClaimToken = "claim-token-0123456789-abcdefghijk";
  inv.PairKey = base64url::Encode(std::string(32, '\x01'));
  inv.OperatorPubKey = operatorlib::Ed25519SSHPubKey(std::string(32, '\x02'));
  inv.ExpiresAt = "2026-12-19T15:50:57Z";
  return inv;
}

std::string Message(const Status& st) { return st.has_value() ? "" : st.error().message(); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateInvitation, AcceptsAValidInvitationInBothModes) {
  EXPECT_EQ(Message(ValidateInvitation(ValidInvitation(), true)), "");
  EXPECT_EQ(Message(ValidateInvitation(ValidInvitation(), false)), "");
}

TEST(ValidateInvitation, EachRuleAndItsMessage) {
  const std::string kVersion = "不支持的邀请版本（仅支持 version=1）";
  const std::string kPeer = "邀请编号（peer_id）格式非法";
  const std::string kAlias = "客户备注（alias）格式非法";
  const std::string kPlainURL =
      "协助服务器地址非法：server URL must be a plain https://host[:port] address";
  const std::string kNoHost = "协助服务器地址非法：server URL is missing hostname or IP";
  const std::string kStrictLen = "证书指纹长度非法（须为 64 位小写十六进制或为空）";
  const std::string kStrictFmt = "证书指纹格式非法（仅允许 64 位小写十六进制，不接受大写或冒号）";
  const std::string kLenientLen = "证书指纹非法：TLS pin must be a 64-character SHA-256 hex string";
  const std::string kLenientHex = "证书指纹非法：TLS pin contains non-hex characters";
  const std::string kTokenLen = "登记令牌（claim_token）长度非法";
  const std::string kTokenChar = "登记令牌（claim_token）包含非法空白或控制字符";
  const std::string kPairKey = "端到端配对密钥（pair_key）格式或长度非法";
  const std::string kExpFmt = "邀请有效期时间格式非法";
  const std::string kExpRFC = "邀请有效期时间必须为 RFC3339 格式";
  const std::string colon_pin = [] {
    std::string p;
    for (int i = 0; i < 32; ++i) p += (i ? ":" : "") + std::string("AB");
    return p;
  }();
  auto ssh_blob = [](std::string name, std::uint32_t key_len, std::size_t total) {
    std::string b;
    auto be32 = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    };
    be32(static_cast<std::uint32_t>(name.size()));
    b += name;
    be32(key_len);
    b.resize(total, '\x07');
    return base64url::Encode(b);
  };

  struct Case {
    const char* name;
    std::function<void(Invitation&)> change;
    bool strict;
    std::string want;  // empty: accepted
  } cases[] = {
      {"version 2", [](Invitation& i) { i.Version = 2; }, true, kVersion},
      {"version 0", [](Invitation& i) { i.Version = 0; }, false, kVersion},
      {"peer_id 7 chars", [](Invitation& i) { i.PeerID = "abcdefg"; }, true, kPeer},
      {"peer_id 8 chars", [](Invitation& i) { i.PeerID = "abcdefgh"; }, true, ""},
      {"peer_id 80 chars", [](Invitation& i) { i.PeerID = std::string(80, 'x'); }, true, ""},
      {"peer_id 81 chars", [](Invitation& i) { i.PeerID = std::string(81, 'x'); }, true, kPeer},
      {"peer_id dot", [](Invitation& i) { i.PeerID = "abcd.efgh"; }, true, kPeer},
      {"peer_id non-ascii", [](Invitation& i) { i.PeerID = "abcdefgé"; }, true, kPeer},
      {"alias 36 chinese", [](Invitation& i) { i.Alias = Repeat("客", 36); }, true, ""},
      {"alias 37 chinese", [](Invitation& i) { i.Alias = Repeat("客", 37); }, true, kAlias},
      {"alias empty", [](Invitation& i) { i.Alias = ""; }, true, kAlias},
      {"alias leading space", [](Invitation& i) { i.Alias = " 张三"; }, true, kAlias},
      {"alias trailing U+3000", [](Invitation& i) { i.Alias = "张三\u3000"; }, true, kAlias},
      {"alias embedded tab", [](Invitation& i) { i.Alias = "张\t三"; }, true, kAlias},
      {"alias embedded DEL", [](Invitation& i) { i.Alias = "张\x7f三"; }, true, kAlias},
      {"alias invalid bytes count one each",
       [](Invitation& i) { i.Alias = std::string(36, '\xff'); }, true, ""},
      {"relay trailing slashes", [](Invitation& i) { i.RelayURL = "https://r.example//"; }, true,
       ""},
      {"relay upper-case scheme", [](Invitation& i) { i.RelayURL = "HTTPS://r.example"; }, true,
       ""},
      {"relay http", [](Invitation& i) { i.RelayURL = "http://r.example"; }, true, kPlainURL},
      {"relay path", [](Invitation& i) { i.RelayURL = "https://r.example/v1"; }, true, kPlainURL},
      {"relay query", [](Invitation& i) { i.RelayURL = "https://r.example?a=1"; }, true, kPlainURL},
      {"relay fragment", [](Invitation& i) { i.RelayURL = "https://r.example#x"; }, true,
       kPlainURL},
      {"relay user info", [](Invitation& i) { i.RelayURL = "https://u@r.example"; }, true,
       kPlainURL},
      {"relay port no host", [](Invitation& i) { i.RelayURL = "https://:8443"; }, true, kNoHost},
      {"relay empty", [](Invitation& i) { i.RelayURL = ""; }, true, kPlainURL},
      {"pin empty strict", [](Invitation& i) { i.TLSPin = ""; }, true, ""},
      {"pin empty lenient", [](Invitation& i) { i.TLSPin = ""; }, false, ""},
      {"pin colons lenient", [&](Invitation& i) { i.TLSPin = colon_pin; }, false, ""},
      {"pin colons strict", [&](Invitation& i) { i.TLSPin = colon_pin; }, true, kStrictLen},
      {"pin upper strict", [](Invitation& i) { i.TLSPin = std::string(64, 'A'); }, true,
       kStrictFmt},
      {"pin upper lenient", [](Invitation& i) { i.TLSPin = std::string(64, 'A'); }, false, ""},
      {"pin short lenient", [](Invitation& i) { i.TLSPin = std::string(63, 'a'); }, false,
       kLenientLen},
      {"pin non-hex lenient", [](Invitation& i) { i.TLSPin = std::string(64, 'g'); }, false,
       kLenientHex},
      {"pin padded strict", [](Invitation& i) { i.TLSPin = " " + std::string(64, 'a'); }, true,
       kStrictLen},
      {"pin padded lenient", [](Invitation& i) { i.TLSPin = " " + std::string(64, 'a') + "\n"; },
       false, ""},
      {"token 31 bytes", [](Invitation& i) { i.ClaimToken = std::string(31, 't'); }, true,
       kTokenLen},
      {"token 32 bytes", [](Invitation& i) { i.ClaimToken = std::string(32, 't'); }, true, ""},
      {"token 128 bytes", [](Invitation& i) { i.ClaimToken = std::string(128, 't'); }, true, ""},
      {"token 129 bytes", [](Invitation& i) { i.ClaimToken = std::string(129, 't'); }, true,
       kTokenLen},
      {"token NBSP", [](Invitation& i) { i.ClaimToken = std::string(40, 't') + "\u00a0"; }, true,
       kTokenChar},
      {"token space",
       [](Invitation& i) { i.ClaimToken = std::string(20, 't') + " " + std::string(20, 't'); },
       true, kTokenChar},
      {"token tab", [](Invitation& i) { i.ClaimToken = "\t" + std::string(40, 't'); }, true,
       kTokenChar},
      {"token C1 control", [](Invitation& i) { i.ClaimToken = std::string(40, 't') + "\u0085"; },
       true, kTokenChar},
      {"token zero-width space allowed",
       [](Invitation& i) { i.ClaimToken = std::string(40, 't') + "\u200b"; }, true, ""},
      {"pair_key padded",
       [](Invitation& i) { i.PairKey = base64url::Encode(std::string(32, '\x01')) + "="; }, true,
       kPairKey},
      {"pair_key nonzero unused bits",
       [](Invitation& i) {
         std::string k = base64url::Encode(std::string(32, '\x01'));
         k.back() = 'F';  // "E" ends 0x01 0x01 with zero low bits; "F" sets one
         i.PairKey = k;
       },
       true, kPairKey},
      {"pair_key 31 bytes",
       [](Invitation& i) { i.PairKey = base64url::Encode(std::string(31, '\x01')); }, true,
       kPairKey},
      {"pair_key 33 bytes",
       [](Invitation& i) { i.PairKey = base64url::Encode(std::string(33, '\x01')); }, true,
       kPairKey},
      {"pubkey empty", [](Invitation& i) { i.OperatorPubKey = ""; }, true, "缺少操作端公钥"},
      {"pubkey bad base64", [](Invitation& i) { i.OperatorPubKey = "AAAA+AAA"; }, true,
       "操作端公钥 Base64 编码非法"},
      {"pubkey rsa size", [&](Invitation& i) { i.OperatorPubKey = ssh_blob("ssh-rsa", 3, 279); },
       true, "操作端公钥长度非法（仅支持 ssh-ed25519）"},
      {"pubkey other name 51 bytes",
       [&](Invitation& i) { i.OperatorPubKey = ssh_blob("ssh-ed25518", 32, 51); }, true,
       "操作端公钥算法不受支持（仅支持 ssh-ed25519）"},
      {"pubkey wrong key length",
       [&](Invitation& i) { i.OperatorPubKey = ssh_blob("ssh-ed25519", 31, 51); }, true,
       "操作端公钥密钥体长度非法"},
      {"expires empty", [](Invitation& i) { i.ExpiresAt = ""; }, true, kExpFmt},
      {"expires trailing space", [](Invitation& i) { i.ExpiresAt = "2026-12-19T15:50:57Z "; }, true,
       kExpFmt},
      {"expires space no offset", [](Invitation& i) { i.ExpiresAt = "2026-12-19 15:50:57"; }, true,
       kExpRFC},
      {"expires no offset", [](Invitation& i) { i.ExpiresAt = "2026-12-19T15:50:57"; }, true,
       kExpRFC},
      {"expires far future", [](Invitation& i) { i.ExpiresAt = "9999-12-31T23:59:59Z"; }, true, ""},
      {"expires far past", [](Invitation& i) { i.ExpiresAt = "0001-01-01T00:00:00Z"; }, true, ""},
      {"expires fraction and offset",
       [](Invitation& i) { i.ExpiresAt = "2026-12-19T23:50:57.123+08:00"; }, true, ""},
  };
  for (const auto& c : cases) {
    Invitation inv = ValidInvitation();
    c.change(inv);
    EXPECT_EQ(Message(ValidateInvitation(inv, c.strict)), c.want) << c.name;
  }
}

// Every field broken at once, then repaired one by one: each repair must reveal
// exactly the next rule's message.
TEST(ValidateInvitation, RulesApplyInOrder) {
  for (bool strict : {true, false}) {
    Invitation bad;
    bad.Version = 3;
    bad.PeerID = "x";
    bad.Alias = " ";
    bad.RelayURL = "ftp://x";
    bad.TLSPin = strict ? "AB" : "zz";
    bad.ClaimToken = "short";
    bad.PairKey = "!";
    bad.OperatorPubKey = "";
    bad.ExpiresAt = " ";
    const Invitation good = ValidInvitation();
    struct Step {
      std::string want;
      std::function<void(Invitation&)> repair;
    } steps[] = {
        {"不支持的邀请版本（仅支持 version=1）", [&](Invitation& i) { i.Version = good.Version; }},
        {"邀请编号（peer_id）格式非法", [&](Invitation& i) { i.PeerID = good.PeerID; }},
        {"客户备注（alias）格式非法", [&](Invitation& i) { i.Alias = good.Alias; }},
        {"协助服务器地址非法：server URL must be a plain https://host[:port] address",
         [&](Invitation& i) { i.RelayURL = good.RelayURL; }},
        {strict ? "证书指纹长度非法（须为 64 位小写十六进制或为空）"
                : "证书指纹非法：TLS pin must be a 64-character SHA-256 hex string",
         [&](Invitation& i) { i.TLSPin = good.TLSPin; }},
        {"登记令牌（claim_token）长度非法", [&](Invitation& i) { i.ClaimToken = good.ClaimToken; }},
        {"端到端配对密钥（pair_key）格式或长度非法",
         [&](Invitation& i) { i.PairKey = good.PairKey; }},
        {"缺少操作端公钥", [&](Invitation& i) { i.OperatorPubKey = good.OperatorPubKey; }},
        {"邀请有效期时间格式非法", [&](Invitation& i) { i.ExpiresAt = good.ExpiresAt; }},
    };
    for (const auto& s : steps) {
      EXPECT_EQ(Message(ValidateInvitation(bad, strict)), s.want) << "strict=" << strict;
      s.repair(bad);
    }
    EXPECT_EQ(Message(ValidateInvitation(bad, strict)), "");
  }
}

TEST(ValidateInvitation, WrappedCausesStayAttached) {
  Invitation inv = ValidInvitation();
  inv.RelayURL = "http://x";
  auto st = ValidateInvitation(inv, false);
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(),
            "server URL must be a plain https://host[:port] address");
}

TEST(ParseServerURL, CanonicalTextAndParts) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: error
    const char* hostname;
    const char* port;
  } cases[] = {
      {"https://relay.example", "https://relay.example", "relay.example", ""},
      {" \thttps://relay.example/// \n", "https://relay.example", "relay.example", ""},
      {"HTTPS://Relay.Example:8443/", "https://Relay.Example:8443", "Relay.Example", "8443"},
      {"hTTps://relay.example:", "https://relay.example:", "relay.example", ""},
      {"https://[::1]:9443", "https://[::1]:9443", "::1", "9443"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]", "2001:db8::1", ""},
      {"https://127.0.0.1:443", "https://127.0.0.1:443", "127.0.0.1", "443"},
      {"https://relay.example\u3000", "https://relay.example", "relay.example", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseServerURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->String(), c.canonical) << c.in;
    EXPECT_EQ(u->Hostname, c.hostname) << c.in;
    EXPECT_EQ(u->Port, c.port) << c.in;
  }
  const std::string plain = "server URL must be a plain https://host[:port] address";
  const std::string no_host = "server URL is missing hostname or IP";
  struct Bad {
    const char* in;
    const std::string& want;
  } bad[] = {
      {"", plain},
      {"relay.example", plain},
      {"https:relay.example", plain},
      {"https://", plain},
      {"https:///", plain},
      {"://relay", plain},
      {"http://relay.example", plain},
      {"wss://relay.example", plain},
      {"https://relay.example/x", plain},
      {"https://relay.example/?", plain},
      {"https://relay.example?", plain},
      {"https://relay.example#", plain},
      {"https://user:pw@relay.example", plain},
      {"https://relay.example:http", plain},
      {"https://relay.example:65536", plain},
      {"https://relay.example:1:2", plain},
      {"https://relay example", plain},
      {"https://relay.example\x01", plain},
      {"https://[::1", plain},
      {"https://[::1]x", plain},
      {"https://[g::1]", plain},
      {"https://rélay.example", plain},
      {"1https://relay.example", plain},
      {"https://:443", no_host},
      {"https://:", no_host},
      {"https://[]:443", no_host},
  };
  for (const auto& b : bad) {
    auto u = ParseServerURL(b.in);
    ASSERT_FALSE(u.has_value()) << b.in << " gave " << u->String();
    EXPECT_EQ(u.error().message(), b.want) << b.in;
  }
}

TEST(NormalizePin, NormalisesOrExplains) {
  std::string upper_colons;
  for (int i = 0; i < 32; ++i) upper_colons += (i ? ":" : "") + std::string("AB");
  EXPECT_EQ(*NormalizePin(upper_colons), Repeat("ab", 32));
  EXPECT_EQ(*NormalizePin("  \n"), "");
  EXPECT_EQ(*NormalizePin(":::"), "");
  EXPECT_EQ(*NormalizePin("\u00a0" + kPin + " "), kPin);
  EXPECT_EQ(NormalizePin(kPin + "0").error().message(),
            "TLS pin must be a 64-character SHA-256 hex string");
  EXPECT_EQ(NormalizePin(std::string(63, 'a') + "x").error().message(),
            "TLS pin contains non-hex characters");
  // The length is counted in characters (an invalid byte is one), not in bytes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(63, 'a') + "é", "TLS pin contains non-hex characters"},
      {std::string(62, 'a') + "Éあ", "TLS pin contains non-hex characters"},
      {std::string(63, 'a') + "ÿ", "TLS pin contains non-hex characters"},
      {std::string(64, 'a') + "é", "TLS pin must be a 64-character SHA-256 hex string"},
      {std::string(61, 'a') + "é", "TLS pin must be a 64-character SHA-256 hex string"},
  };
  for (const auto& c : cases) {
    auto r = NormalizePin(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

TEST(FormatBeijingTime, ShowsUTCPlus8OrTheInput) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-12-19T15:50:57Z", "2026-12-19 23:50（北京时间 UTC+8）"},
      {" 2026-12-19T15:50:57Z\n", "2026-12-19 23:50（北京时间 UTC+8）"},
      {"2026-12-31T20:00:00.5-02:00", "2027-01-01 06:00（北京时间 UTC+8）"},
      {"2026-12-19T23:50:00+08:00", "2026-12-19 23:50（北京时间 UTC+8）"},
      {" not a time ", " not a time "},
      {"2026-12-19 15:50:57", "2026-12-19 15:50:57"},
      // Beyond what a nanosecond clock holds.
      {"9999-12-31T23:59:59Z", "10000-01-01 07:59（北京时间 UTC+8）"},
      {"1000-01-01T00:00:00Z", "1000-01-01 08:00（北京时间 UTC+8）"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBeijingTime(c.in), c.want) << c.in;
}

TEST(RandomToken, LengthsAndIdentifiers) {
  EXPECT_EQ(RandomToken(32)->size(), 43u);
  EXPECT_EQ(RandomToken(16)->size(), 22u);
  EXPECT_NE(*RandomToken(32), *RandomToken(32));
  for (int i = 0; i < 200; ++i) {
    auto id = RandomID(16);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(ValidateID(*id)) << *id;
    EXPECT_NE(id->front(), '-');
    EXPECT_NE(id->front(), '_');
  }
  // With one byte the first character is "-" or "_" one time in 32; the loop still
  // ends with a usable identifier character.
  for (int i = 0; i < 200; ++i) {
    auto id = RandomID(1);
    ASSERT_EQ(id->size(), 2u);
    EXPECT_TRUE(utf8::IsIdentByte(id->front()) && id->front() != '-' && id->front() != '_');
  }
}

// A reader that hands out its bytes in small pieces, then fails or ends.
class PieceReader : public ByteStream {
 public:
  PieceReader(std::string data, std::optional<Error> fail) : data_(std::move(data)), fail_(fail) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (pos_ == data_.size()) return fail_.value_or(ErrEOF);
    std::size_t n = std::min({len, data_.size() - pos_, std::size_t{7}});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view) override { return Error("read only"); }
  Status CloseWrite() override { return Ok(); }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::optional<Error> fail_;
  std::size_t pos_ = 0;
};

TEST(DecodeStrictJSON, ReadsOneStrictObject) {
  const Invitation want = ValidInvitation();
  const std::string text = operatorlib::EncodeInvitationJSON(want);
  Invitation got;
  ASSERT_TRUE(DecodeStrictJSON(text + " \r\n\t\n", kInviteFileLimit, got));
  EXPECT_EQ(got, want);

  Invitation cased;
  std::string recased = text;
  recased.replace(recased.find("\"peer_id\""), 9, "\"Peer_Id\"");
  ASSERT_TRUE(DecodeStrictJSON(recased, kInviteFileLimit, cased));
  EXPECT_EQ(cased.PeerID, want.PeerID);

  Invitation no_pin;
  ASSERT_TRUE(DecodeStrictJSON(R"({"version":1})", kInviteFileLimit, no_pin));
  EXPECT_EQ(no_pin.Version, 1);
  EXPECT_EQ(no_pin.TLSPin, "");
}

TEST(DecodeStrictJSON, Failures) {
  const std::string text = operatorlib::EncodeInvitationJSON(ValidInvitation());
  auto msg = [](std::string_view data, std::size_t limit = kInviteFileLimit) {
    Invitation inv;
    auto st = DecodeStrictJSON(data, limit, inv);
    return st.has_value() ? std::string() : st.error().message();
  };
  EXPECT_EQ(msg(text + text), "unexpected trailing JSON data");
  EXPECT_EQ(msg(text + "\n{}"), "unexpected trailing JSON data");
  EXPECT_EQ(msg(text + " x"), "unexpected trailing JSON data");
  EXPECT_EQ(msg(R"({"version":1,"extra":true})"), "json: unknown field at line 1, column 14");
  EXPECT_NE(msg(R"({"version":1.5})"), "");
  EXPECT_NE(msg(R"({"version":"1"})"), "");
  EXPECT_NE(msg(R"({"peer_id":12345678})"), "");
  EXPECT_NE(msg(R"({"version":1)"), "");
  EXPECT_NE(msg("[]"), "");

  std::string padded = text;
  padded.resize(kInviteFileLimit, ' ');
  EXPECT_EQ(msg(padded), "");
  padded.push_back(' ');
  EXPECT_EQ(msg(padded), "request body too large");
  EXPECT_EQ(msg("{}", 1), "request body too large");
}

TEST(DecodeStrictJSON, FromAReader) {
  const Invitation want = ValidInvitation();
  std::string text = operatorlib::EncodeInvitationJSON(want);
  PieceReader ok(text, std::nullopt);
  Invitation got;
  ASSERT_TRUE(DecodeStrictJSON(ok, kInviteFileLimit, got));
  EXPECT_EQ(got, want);

  // A read error comes back as it is, not wrapped.
  const Error broken("disk on fire");
  PieceReader failing(text, broken);
  auto st = DecodeStrictJSON(failing, kInviteFileLimit, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(broken));

  // A huge source is not read beyond limit + 1 bytes.
  PieceReader huge(std::string(1 << 20, ' '), std::nullopt);
  st = DecodeStrictJSON(huge, 100, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "request body too large");
  EXPECT_EQ(huge.consumed(), 101u);
}

}  // namespace
}  // namespace vq::proto
