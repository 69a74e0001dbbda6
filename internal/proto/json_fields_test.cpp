// The typed field reader that every JSON record of the host goes through.
#include "internal/proto/json_fields.h"

#include <gtest/gtest.h>

namespace vq::proto::json {
namespace {

struct Rec {
  std::int64_t n = 0;
  std::string s;
  bool b = false;
};

Status DecodeRec(std::string_view text, Rec& r, Keys keys = Keys::strict,
                 Rest rest = Rest::refuse) {
  return Decode(text, keys, rest, {{"num_value", &r.n}, {"str_value", &r.s}, {"flag", &r.b}});
}

TEST(JsonFields, ReadsTypedFields) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"num_value":-9223372036854775808,"str_value":"客户","flag":true})", r));
  EXPECT_EQ(r.n, INT64_MIN);
  EXPECT_EQ(r.s, "客户");
  EXPECT_TRUE(r.b);
  Rec big;
  ASSERT_TRUE(DecodeRec(R"({"num_value":9223372036854775807})", big));
  EXPECT_EQ(big.n, INT64_MAX);
}

TEST(JsonFields, RefusesValuesOfTheWrongType) {
  for (const char* text :
       {R"({"num_value":1.5})", R"({"num_value":1.0})", R"({"num_value":1e2})",
        R"({"num_value":true})", R"({"num_value":"1"})", R"({"num_value":9223372036854775808})",
        R"({"num_value":[1]})", R"({"str_value":1})", R"({"str_value":{}})", R"({"flag":1})",
        R"({"flag":"true"})", R"([])", R"("text")", R"(3)", R"(null)"}) {
    Rec r;
    EXPECT_FALSE(DecodeRec(text, r).has_value()) << text;
  }
}

TEST(JsonFields, NullAndAbsentKeysLeaveTheZeroValue) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"num_value":null,"str_value":null})", r));
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.s, "");
  ASSERT_TRUE(DecodeRec("{}", r));
  EXPECT_FALSE(r.b);
}

TEST(JsonFields, KeysMatchExactlyThenWithoutCase) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"NUM_Value":7,"Str_VALUE":"x","FLAG":true})", r));
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(r.s, "x");
  EXPECT_TRUE(r.b);
  // Case folding maps U+017F (long s) onto "s" and U+212A (Kelvin sign) onto "k".
  EXPECT_TRUE(KeyEqualFold("\u017ftr", "str"));
  EXPECT_TRUE(KeyEqualFold("\u212aey", "key"));
  EXPECT_FALSE(KeyEqualFold("str_", "str"));
  EXPECT_FALSE(KeyEqualFold("st", "str"));
  EXPECT_FALSE(KeyEqualFold("st\xff", "str"));
  EXPECT_FALSE(KeyEqualFold("num-value", "num_value"));

  // An exact key is preferred over a case-insensitive one when both fields exist.
  std::string lower, upper;
  ASSERT_TRUE(Decode(R"({"Key":"U","key":"l"})", Keys::strict, Rest::refuse,
                     {{"key", &lower}, {"Key", &upper}}));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "U");
}

TEST(JsonFields, TheLastOfDuplicateKeysWins) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"num_value":1,"num_value":2})", r));
  EXPECT_EQ(r.n, 2);
  // Document order decides, also across spellings that differ in case.
  ASSERT_TRUE(DecodeRec(R"({"STR_VALUE":"first","str_value":"second"})", r));
  EXPECT_EQ(r.s, "second");
  ASSERT_TRUE(DecodeRec(R"({"str_value":"first","STR_VALUE":"second"})", r));
  EXPECT_EQ(r.s, "second");
  // A name repeated after another spelling: the parsed object keeps that name at
  // its first place, yet its later occurrence is the one written last.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"str_value":"a","STR_VALUE":"b","str_value":"c"})", "c"},
      {R"({"STR_VALUE":"a","str_value":"b","STR_VALUE":"c"})", "c"},
      {R"({"str_value":"a","Str_Value":"b","STR_VALUE":"c","Str_Value":"d"})", "d"},
      {R"({"Str_Value":"a","str_value":"b","num_value":1,"Str_Value":"c","str_value":"d"})", "d"},
      {R"({"str_value":"a","nested":{"STR_VALUE":"x"},"Str_Value":"b"})", "b"},
  };
  for (const auto& c : cases) {
    Rec dup;
    ASSERT_TRUE(DecodeRec(c.text, dup, Keys::lenient)) << c.text;
    EXPECT_EQ(dup.s, c.want) << c.text;
  }
}

TEST(JsonFields, UnknownKeysRefusedOrIgnoredByMode) {
  Rec r;
  auto strict = DecodeRec(R"({"num_value":1,"extra":{"deep":[1,2]}})", r);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "json: unknown field at line 1, column 16");
  Rec lenient;
  ASSERT_TRUE(DecodeRec(R"({"num_value":1,"extra":{"deep":[1,2]}})", lenient, Keys::lenient));
  EXPECT_EQ(lenient.n, 1);
  // Lenient reading still checks the types of the fields it knows.
  EXPECT_FALSE(DecodeRec(R"({"num_value":1.5,"extra":1})", lenient, Keys::lenient).has_value());
}

// An unknown member is named by where its key starts, whatever the members before
// it hold (strings with quotes and brackets, nested values, numbers, line breaks).
TEST(JsonFields, UnknownKeyIsPlacedNotQuoted) {
  struct Case {
    std::string text;
    const char* where;
  } cases[] = {
      {R"({"zz":1})", "line 1, column 2"},
      {R"(  {  "zz" : 1})", "line 1, column 6"},
      {"\xEF\xBB\xBF{\"zz\":1}", "line 1, column 5"},
      {R"({"str_value":"a\"}{[,","zz":1})", "line 1, column 24"},
      {R"({"num_value":-125000,"zz":1})", "line 1, column 22"},
      {R"({"str_value":"x","z\u007a":1})", "line 1, column 18"},
      {"{\n  \"flag\": true,\n  \"num_value\": 1,\n\t\"zz\": {\"a\": [1, {\"b\": \"}\"}]}\n}",
       "line 4, column 2"},
      {R"({"str_value":"x","zz":[{"zz":1}]})", "line 1, column 18"},
      // Given twice, a key is read where it was written last.
      {R"({"zz":1,"num_value":2,"zz":3})", "line 1, column 23"},
  };
  for (const auto& c : cases) {
    Rec r;
    Status st = DecodeRec(c.text, r);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().message(), std::string("json: unknown field at ") + c.where) << c.text;
  }
}

// The parser's position and kind of error stay; what it read last goes, even when
// that is most of the text (a string cut short), and a number too large is not
// repeated either.
TEST(JsonFields, SyntaxErrorsKeepThePlaceAndDropTheText) {
  const std::string body(200, 'S');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"str_value":")" + body,
       "parse error at line 1, column 215: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"str_value\":\n tru" + body,
       "parse error at line 2, column 5: syntax error while parsing value - invalid literal"},
      {R"({"num_value":1e999)" + body.substr(0, 3), "number overflow parsing at byte 18"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text, Rest::refuse);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(JsonFields, TrailingDataRefusedAfterTheFieldsOrIgnored) {
  Rec r;
  for (const char* text : {R"({} {})", R"({}x)", R"({}})", R"({} {)", "{},"}) {
    auto st = DecodeRec(text, r);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().message(), "unexpected trailing JSON data") << text;
    EXPECT_TRUE(DecodeRec(text, r, Keys::strict, Rest::ignore)) << text;
  }
  // The library stops reading at a NUL byte; what follows it is data all the same.
  for (std::string_view text : {std::string_view("{}\0", 3), std::string_view("{}\0x", 4),
                                std::string_view("{} \0{}", 6)}) {
    auto st = DecodeRec(text, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "unexpected trailing JSON data");
    EXPECT_TRUE(DecodeRec(text, r, Keys::strict, Rest::ignore));
  }
  EXPECT_TRUE(DecodeRec(" \r\n\t{} \r\n\t", r));
  // A bad member is reported before the data behind the value.
  auto st = DecodeRec(R"({"extra":1} {})", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: unknown field at line 1, column 2");
  // A syntax error inside the first value is the parser's own, without its tag.
  st = DecodeRec(R"({"num_value":})", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message(), "unexpected trailing JSON data");
  EXPECT_NE(st.error().message().rfind("parse error", 0), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(DecodeRec("", r).has_value());

  auto parsed = Parse("[1] 2", Rest::refuse);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "unexpected trailing JSON data");
  ASSERT_TRUE(Parse("[1] 2", Rest::ignore).has_value());
}

TEST(JsonFields, WritersKeepInsertionOrder) {
  Value v;
  v["zeta"] = "客户";
  v["alpha"] = std::int64_t{0};
  v["mid"] = false;
  EXPECT_EQ(WriteCompact(v), R"({"zeta":"客户","alpha":0,"mid":false})");
  EXPECT_EQ(WriteIndented(v, 2), "{\n  \"zeta\": \"客户\",\n  \"alpha\": 0,\n  \"mid\": false\n}");
  Value bad;
  bad["s"] = std::string("a\xff");
  EXPECT_EQ(WriteCompact(bad), "{\"s\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace vq::proto::json
