#include "internal/hostui/sse_framing.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// A body handed out in pieces of at most `piece` bytes, then ErrEOF.
LineReader::ReadFn Pieces(const std::string& body, std::size_t piece, std::size_t& pos) {
  return [&body, piece, &pos](char* buf, std::size_t len) -> Result<std::size_t> {
    if (pos == body.size()) return ErrEOF;
    std::size_t n = std::min({len, piece, body.size() - pos});
    body.copy(buf, n, pos);
    pos += n;
    return n;
  };
}

TEST(LineReaderTest, LongLinesAndLineNotices) {
  const std::string body = std::string(10000, 'x') + "\nshort\npartial";
  std::size_t pos = 0;
  int notices = 0;
  LineReader r(Pieces(body, 3000, pos), [&] { ++notices; });
  auto l1 = r.Next();
  ASSERT_TRUE(l1.has_value());
  EXPECT_EQ(l1->size(), 10001u);
  // The pieces of a line are not news for the watchdog; its end is.
  EXPECT_EQ(notices, 1);
  auto l2 = r.Next();
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(*l2, "short\n");
  EXPECT_EQ(notices, 2);
  auto l3 = r.Next();
  ASSERT_FALSE(l3.has_value());
  EXPECT_TRUE(l3.error().SameAs(ErrEOF));
  // The failing read is reported too; the unfinished line is not.
  EXPECT_EQ(notices, 3);
}

TEST(LineReaderTest, OverLongLinesAreDroppedAndEveryByteIsLookedAtOnce) {
  // A line of up to kMax bytes is kept; one whose first kMax bytes have come without
  // its end is dropped (and a read brings at most 4096 bytes).
  constexpr std::size_t kMax = 64 * 1024;
  const std::string kept(kMax, 'k');
  const std::string body = std::string(40 * kMax, 'x') + "\n" + kept + "\n" +
                           std::string(kMax + 4097, 'y') + "\r\nevent: ready\n";
  for (std::size_t piece : {std::size_t{1} << 12, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    std::size_t pos = 0;
    int notices = 0;
    std::size_t held = 0;
    LineReader r(
        Pieces(body, piece, pos), [&] { ++notices; }, kMax);
    auto observe = [&](Result<std::string> line) {
      held = std::max(held, r.held());
      return line;
    };
    auto first = observe(r.Next());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), kept.size() + 1);  // not the dropped line's bytes
    EXPECT_TRUE(*first == kept + "\n");
    auto next = observe(r.Next());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "event: ready\n");
    EXPECT_EQ(notices, 4);  // the dropped lines ended too
    EXPECT_FALSE(r.Next().has_value());
    EXPECT_EQ(r.scanned(), body.size());
    EXPECT_LE(held, 2 * (kMax + 4096));
  }
}

}  // namespace
}  // namespace vq::hostui
