// The relay's small parts on their own: log escaping, rate limits and connection
// caps, the request reader.
#include <gtest/gtest.h>

#include "internal/relay/http.h"
#include "internal/relay/limits.h"
#include "internal/relay/log.h"

namespace vq::relay {
namespace {

using namespace std::chrono_literals;

TEST(LogValue, OutsideTextStaysOnItsLineAndCannotForgeAPair) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-DEF_1.2:3/4", "abc-DEF_1.2:3/4"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"x peer=forged", "\"x peer=forged\""},
      {"line\nnext event=revoked", "\"line\\nnext event=revoked\""},
      {"\x1b[31mred\r", "\"\\x1b[31mred\\r\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"\xe4\xb8\xad", "\"\\xe4\\xb8\\xad\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LogValue(c.in), c.out);
  }
  EXPECT_EQ(LogLine("claimed", {{"peer", "p1"}, {"from", ""}, {"by", "a b"}}),
            "event=claimed peer=p1 by=\"a b\"");
}

TEST(RateLimiter, BurstThenRetryAfterUntilRefilled) {
  RateLimiter r({.per_second = 2, .burst = 3});
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Take("192.0.2.1", t0).count(), 0) << i;
  EXPECT_EQ(r.Take("192.0.2.1", t0), 1s);
  EXPECT_EQ(r.Take("192.0.2.2", t0).count(), 0);  // another address has its own bucket
  EXPECT_EQ(r.Take("192.0.2.1", t0 + 500ms).count(), 0);
  EXPECT_EQ(r.Take("192.0.2.1", t0 + 500ms), 1s);
  RateLimiter slow({.per_second = 0.1, .burst = 1});
  EXPECT_EQ(slow.Take("a", t0).count(), 0);
  EXPECT_EQ(slow.Take("a", t0), 10s);
  RateLimiter off({});
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(off.Take("a", t0).count(), 0);
}

TEST(RateLimiter, SprayedAddressesDoNotGrowWithoutBound) {
  RateLimiter r({.per_second = 1, .burst = 1});
  auto t0 = std::chrono::steady_clock::now();
  // Far more addresses than the table keeps: every newcomer still gets its first
  // token, and the table forgets the refilled ones.
  for (int i = 0; i < 600000; ++i) {
    ASSERT_EQ(r.Take("10." + std::to_string(i), t0 + std::chrono::seconds(i / 1000)).count(), 0);
  }
  EXPECT_LE(r.Size(), RateLimiter::kMaxAddresses);
}

TEST(ConnCounter, CapsPerAddressAndInAll) {
  ConnCounter c(2, 3);
  EXPECT_TRUE(c.Add("a"));
  EXPECT_TRUE(c.Add("a"));
  EXPECT_FALSE(c.Add("a"));
  EXPECT_TRUE(c.Add("b"));
  EXPECT_FALSE(c.Add("c"));  // all three taken
  EXPECT_EQ(c.Total(), 3u);
  c.Remove("a");
  EXPECT_TRUE(c.Add("c"));
  EXPECT_FALSE(c.Add("a"));
  c.Remove("b");
  EXPECT_TRUE(c.Add("a"));
}

TEST(RequestReader, PiecesPipeliningLimitsAndLeftovers) {
  HttpLimits limits{.head = 256, .body = 16};
  {
    SCOPED_TRACE("a request in pieces, then the next one behind it");
    RequestReader r(limits);
    std::string text =
        "POST /v1/host/claim?peer_id=a%20b&peer_id=second&x HTTP/1.1\r\nHost: h\r\n"
        "Authorization: Bearer tok\r\nContent-Length: 2\r\n\r\n{}GET /next HTTP/1.1\r\n";
    RequestReader::State st = RequestReader::State::more;
    for (char ch : text) {
      st = r.Feed(std::string_view(&ch, 1));
      if (st != RequestReader::State::more) break;
    }
    ASSERT_EQ(st, RequestReader::State::done);
    auto req = r.Take();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/host/claim");
    EXPECT_EQ(req.Query("peer_id"), "a b");
    EXPECT_EQ(req.query.count("x"), 1u);
    EXPECT_EQ(req.Bearer(), "tok");
    EXPECT_EQ(req.body, "{}");
    EXPECT_TRUE(req.keep_alive);
  }
  {
    SCOPED_TRACE("a tunnel's first bytes behind its upgrade");
    RequestReader r(limits);
    ASSERT_EQ(r.Feed("GET /v1/tunnel/host HTTP/1.1\r\nHost: h\r\nUpgrade: "
                     "Velmoro-Quist-Tunnel-V1\r\nConnection: Upgrade\r\n\r\nSSH-2.0-x\r\n"),
              RequestReader::State::done);
    EXPECT_TRUE(r.Take().upgrade);
    EXPECT_EQ(r.Leftover(), "SSH-2.0-x\r\n");
  }
  struct Bad {
    const char* what;
    std::string text;
    RequestReader::State st;
  } bad[] = {
      {"a head over its limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       RequestReader::State::too_large},
      {"a body over its limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n",
       RequestReader::State::too_large},
      {"a chunked body over its limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a'),
       RequestReader::State::too_large},
      {"not HTTP", "HELLO\r\n\r\n", RequestReader::State::bad},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       RequestReader::State::bad},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    RequestReader r(limits);
    EXPECT_EQ(r.Feed(b.text), b.st);
  }
}

}  // namespace
}  // namespace vq::relay
