// Character classes, Base64url, hex, RFC 3339 and constant-time comparison.
#include <gtest/gtest.h>

#include <vector>

#include "internal/base/base64url.h"
#include "internal/base/constant_time.h"
#include "internal/base/hex.h"
#include "internal/base/rfc3339.h"
#include "internal/base/utf8.h"

namespace vq {
namespace {

TEST(Utf8, InvalidBytesCountAsOneCharacterEach) {
  struct Case {
    std::string text;
    std::size_t chars;
  } cases[] = {
      {"abc", 3},
      {"客户备注", 4},
      {"\xff\xfe", 2},
      {"a\xe4\xb8", 3},         // truncated 3-byte sequence: two invalid bytes
      {"\xc0\x80", 2},          // overlong NUL
      {"\xed\xa0\x80", 3},      // surrogate
      {"\xf0\x9f\x98\x80", 1},  // U+1F600
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::CountChars(c.text), c.chars) << c.text;
}

TEST(Utf8, SpaceAndControlClasses) {
  for (char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(utf8::IsSpace(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'\u200b', U'\ufeff', U'a', U'\u2010'}) EXPECT_FALSE(utf8::IsSpace(cp));
  EXPECT_TRUE(utf8::IsControl(0x00));
  EXPECT_TRUE(utf8::IsControl(0x1F));
  EXPECT_TRUE(utf8::IsControl(0x7F));
  EXPECT_TRUE(utf8::IsControl(0x9F));
  EXPECT_FALSE(utf8::IsControl(0xA0));
  EXPECT_FALSE(utf8::IsControl(' '));
  EXPECT_EQ(utf8::TrimSpace("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(utf8::TrimSpace("\xff "), "\xff");
  EXPECT_EQ(utf8::TrimSpace(" \t "), "");
  // The ASCII trim leaves every other space alone.
  EXPECT_EQ(utf8::TrimASCIISpace("\v\f\t a b\r\n "), "a b");
  EXPECT_EQ(utf8::TrimASCIISpace("\u3000a\u00a0"), "\u3000a\u00a0");
  EXPECT_EQ(utf8::TrimASCIISpace(" \t "), "");
}

TEST(Base64url, RoundTripAndStrictRules) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\xfe", 3)}) {
    auto enc = base64url::Encode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(*base64url::Decode(enc), s);
  }
  EXPECT_EQ(base64url::Encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64url::Decode("Zm9v\r\nYmFy"), "foobar");
  for (const char* bad : {"Zm8=", "Zg==", "Zm9v+", "Zm9v/", "Zh", "Zm9", "Z", "Zm9vY", "Zm 9v"}) {
    EXPECT_FALSE(base64url::Decode(bad).has_value()) << bad;
  }
  // "Zm8" is "fo" with its two unused bits zero; "Zm9" sets them.
  EXPECT_EQ(*base64url::Decode("Zm8"), "fo");
}

TEST(Base64Std, PaddedStandardAlphabet) {
  // RFC 4648 section 10 vectors, and the two characters where the alphabets differ.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base64std::Encode(in), want) << in;
    auto back = base64std::Decode(want);
    ASSERT_TRUE(back.has_value()) << want << ": " << back.error().message();
    EXPECT_EQ(*back, in);
  }
  // Unpadded, URL alphabet, padding in the middle or too much of it, set unused bits,
  // whitespace.
  for (const char* bad : {"Zg", "Zm8", "-_8=", "Zg==Zm9v",
                          "Z===", "Zm9v====", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm9v Zm9v"}) {
    EXPECT_FALSE(base64std::Decode(bad).has_value()) << bad;
  }
}

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex::Encode(std::string("\x00\xab\x7f", 3)), "00ab7f");
  EXPECT_TRUE(hex::IsLowerHexDigit('f'));
  EXPECT_FALSE(hex::IsLowerHexDigit('F'));
}

TEST(Rfc3339, FarYearsNeitherOverflowNorFail) {
  // A nanosecond clock cannot hold these; comparisons still order them.
  auto late = rfc3339::Parse("9999-12-31T23:59:59Z");
  auto early = rfc3339::Parse("0001-01-01T00:00:00+01:00");
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(early.has_value());
  EXPECT_GT(*late, std::chrono::system_clock::now());
  EXPECT_LT(*early, std::chrono::system_clock::now());
  auto secs = rfc3339::ParseSeconds("9999-12-31T23:59:59.5-01:00");
  ASSERT_TRUE(secs.has_value());
  auto c = rfc3339::ToCivil(*secs, std::chrono::hours(8));
  EXPECT_EQ(c.year, 10000);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.hour, 8);
  c = rfc3339::ToCivil(*rfc3339::ParseSeconds("0000-01-01T00:00:00Z"), std::chrono::seconds(0));
  EXPECT_EQ(c.year, 0);
  EXPECT_FALSE(rfc3339::ParseSeconds("2026-12-19 15:50:57Z").has_value());
}

TEST(Rfc3339, ParseAcceptsOffsetsAndFractions) {
  auto utc = rfc3339::Parse("2026-12-19T15:50:57Z");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(rfc3339::FormatUTC(*utc), "2026-12-19T15:50:57Z");
  EXPECT_EQ(rfc3339::FormatUTC(*rfc3339::Parse("2026-12-19T23:50:57.999+08:00")),
            "2026-12-19T15:50:57Z");
  EXPECT_EQ(rfc3339::FormatUTC(*rfc3339::Parse("2024-02-29T00:00:00-01:30")),
            "2024-02-29T01:30:00Z");
  EXPECT_EQ(rfc3339::FormatUTC(*rfc3339::Parse("1969-12-31T23:59:59Z")), "1969-12-31T23:59:59Z");
  for (const char* bad : {"2026-12-19 15:50:57", "2026-12-19T15:50:57", "2026-12-19 15:50:57Z",
                          "2026-12-19T15:50:57Z ", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-19T24:00:00Z", "2026-12-19T15:50:57.Z",
                          "2026-12-19T15:50:57+0800", "", "2026-12-19"}) {
    EXPECT_FALSE(rfc3339::Parse(bad).has_value()) << bad;
  }
}

TEST(Rfc3339, CivilWithOffset) {
  auto t = *rfc3339::Parse("2026-12-31T20:30:00Z");
  auto c = rfc3339::ToCivil(t, std::chrono::hours(8));
  EXPECT_EQ(c.year, 2027);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 4);
  EXPECT_EQ(c.minute, 30);
}

TEST(ConstantTime, Equal) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace vq
