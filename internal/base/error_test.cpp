#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace vq {
namespace {

const Error kSentinel("already locked by another process");

struct HttpDetail {
  int status;
};

TEST(Error, WrapKeepsIdentityAndText) {
  Error inner = Error::Wrap("lock %w", kSentinel);
  Error outer = Error::Wrap("检查单实例锁失败：%w", inner);
  EXPECT_EQ(outer.message(), "检查单实例锁失败：lock already locked by another process");
  EXPECT_TRUE(errors::Is(outer, kSentinel));
  EXPECT_TRUE(errors::Is(outer, inner));
  EXPECT_FALSE(errors::Is(outer, Error("already locked by another process")));
  Error appended = Error::Wrap("open", kSentinel);
  EXPECT_EQ(appended.message(), "open: already locked by another process");
}

TEST(Error, KindAndDetailTravelThroughWrapping) {
  Error base = Error::WithDetail(HttpDetail{429}, "relay HTTP 429", ErrorKind::refused);
  Error wrapped = Error::Wrap("dial: %w", base);
  EXPECT_EQ(wrapped.kind(), ErrorKind::refused);
  ASSERT_NE(errors::As<HttpDetail>(wrapped), nullptr);
  EXPECT_EQ(errors::As<HttpDetail>(wrapped)->status, 429);
  EXPECT_EQ(errors::As<int>(wrapped), nullptr);
  EXPECT_TRUE(errors::HasKind(Error::Wrap("x %w", base, ErrorKind::other), ErrorKind::refused));

  Error both = Error::WrapWithDetail(HttpDetail{503}, "Post \"u\": %w", ErrEOF);
  EXPECT_EQ(both.message(), "Post \"u\": EOF");
  EXPECT_TRUE(errors::Is(both, ErrEOF));
  EXPECT_EQ(both.kind(), ErrorKind::eof);
  ASSERT_NE(errors::As<HttpDetail>(both), nullptr);
  EXPECT_EQ(errors::As<HttpDetail>(both)->status, 503);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  VQ_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(Result, ValueErrorAndChaining) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
  EXPECT_EQ(*Half(8).and_then(Half), 2);
  EXPECT_EQ(*Half(8).transform([](int v) { return std::to_string(v); }), "4");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
  Status f = Error("bad");
  EXPECT_FALSE(f);
  EXPECT_EQ(f.error().message(), "bad");
}

}  // namespace
}  // namespace vq
