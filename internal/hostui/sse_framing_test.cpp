#include "internal/hostui/sse_framing.h"

#include <gtest/gtest.h>

namespace vq::hostui {
namespace {

// Events a stream text yields, as "name|data" strings.
std::vector<std::string> frame(std::string_view text) {
  SSEFramer f;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // an unfinished line is dropped
    if (auto ev = f.Line(text.substr(pos, nl + 1 - pos))) out.push_back(ev->name + "|" + ev->data);
    pos = nl + 1;
  }
  return out;
}

TEST(SSEFramerTest, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"event without data", "event: ready\n\n", {"ready|"}},
      {"data only", "data: {}\n\n", {"|{}"}},
      {"empty data line counts", "data:\n\n", {"|"}},
      {"crlf", "event: ready\r\ndata: x\r\n\r\n", {"ready|x"}},
      {"trimmed data", "event: dial\ndata:   {\"a\":1}  \t\n\n", {"dial|{\"a\":1}"}},
      {"two data lines joined", "event: dial\ndata: {\"a\":\ndata: 1}\n\n", {"dial|{\"a\":\n1}"}},
      {"later event name wins", "event: a\nevent: b\n\n", {"b|"}},
      {"capitals ignored", "EVENT: ready\nData: x\n\n", {}},
      {"blank before colon ignored", "event : ready\n\n", {}},
      {"blank-only line is not empty", "event: ready\n   \n", {}},
      {"blank-only line then empty", "event: ready\n \t\n\n", {"ready|"}},
      {"comments and other fields", ": hi\nid: 3\nretry: 5\n\n", {}},
      {"unfinished block dropped", "event: end\ndata: {}\n", {}},
      {"two blocks", "event: a\n\nevent: b\ndata: 1\n\n", {"a|", "b|1"}},
      {"trailing cr only", "event: ready\r\r\n\r\n", {"ready|"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame(c.text), c.want) << c.name;
  }
}

TEST(LineReaderTest, LongLinesAndReadNotices) {
  std::string body = std::string(10000, 'x') + "\nshort\npartial";
  std::size_t pos = 0;
  int reads = 0;
  LineReader r(
      [&](char* buf, std::size_t len) -> Result<std::size_t> {
        if (pos == body.size()) return ErrEOF;
        std::size_t n = std::min<std::size_t>(len, 3000);
        n = std::min(n, body.size() - pos);
        body.copy(buf, n, pos);
        pos += n;
        return n;
      },
      [&] { ++reads; });
  auto l1 = r.Next();
  ASSERT_TRUE(l1.has_value());
  EXPECT_EQ(l1->size(), 10001u);
  auto l2 = r.Next();
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(*l2, "short\n");
  auto l3 = r.Next();
  ASSERT_FALSE(l3.has_value());
  EXPECT_TRUE(l3.error().SameAs(ErrEOF));
  // Every read was reported, the failing last one too.
  EXPECT_EQ(reads, 5);
}

}  // namespace
}  // namespace vq::hostui
