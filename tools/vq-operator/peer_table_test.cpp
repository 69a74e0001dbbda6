#include "tools/vq-operator/peer_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::opclient {
namespace {

TEST(PeerTable, RemainingTimeReadsAtAGlance) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {-5, "-"},       {0, "-"},          {1, "1s"},        {59, "59s"},
      {60, "1m00s"},   {307, "5m07s"},    {3599, "59m59s"}, {3600, "1h00m"},
      {3720, "1h02m"}, {86399, "23h59m"}, {86400, "1d00h"}, {273600, "3d04h"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRemaining(c.seconds), c.want) << c.seconds;
}

PeerRow Row(std::string peer, std::string state, std::int64_t remaining, bool online) {
  PeerRow r;
  r.PeerID = std::move(peer);
  r.Operator = "alice";
  r.State = std::move(state);
  r.RemainingSeconds = remaining;
  r.HostOnline = online;
  r.ClaimedFrom = "203.0.113.7";
  r.InviteExpiresAt = "2027-01-04T18:00:00Z";
  return r;
}

TEST(PeerTable, ColumnsLineUpAndOnlyARunningSessionHasTimeAndAHost) {
  std::vector<PeerRow> rows = {
      Row("p-active", "active", 3720, true), Row("p-waiting-long-id", "active", 45, false),
      Row("p-revoked", "revoked", 3000, true), Row("p-new", "invited", 0, false)};
  rows[3].ClaimedFrom.clear();
  EXPECT_EQ(
      FormatPeerTable(rows),
      "PEER               STATE    REMAINING  HOST     OPERATOR  CLAIMED FROM  INVITE EXPIRES\n"
      "p-active           active   1h02m      online   alice     203.0.113.7   "
      "2027-01-04T18:00:00Z\n"
      "p-waiting-long-id  active   45s        offline  alice     203.0.113.7   "
      "2027-01-04T18:00:00Z\n"
      "p-revoked          revoked  -          -        alice     203.0.113.7   "
      "2027-01-04T18:00:00Z\n"
      "p-new              invited  -          -        alice     -             "
      "2027-01-04T18:00:00Z\n");
}

TEST(PeerTable, RelayTextsCannotDriveTheTerminalAndWideNamesStayAligned) {
  std::vector<PeerRow> rows = {Row("p1", "active", 60, true), Row("p2", "active", 60, true)};
  rows[0].Operator = "王五";  // two wide characters: four columns
  rows[1].Operator =
      "\x1b]0;owned\x07\xc2\x9b"
      "2J";                                                       // OSC title, C1 CSI
  rows[1].ClaimedFrom = std::string("10.0.0.1\xff\xc0\xaf", 11);  // invalid and overlong
  std::string t = FormatPeerTable(rows);
  EXPECT_EQ(t.find('\x1b'), std::string::npos);
  EXPECT_EQ(t.find('\x07'), std::string::npos);
  EXPECT_EQ(t.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(t.find('\xff'), std::string::npos);
  EXPECT_NE(t.find("?]0;owned??2J"), std::string::npos) << t;
  EXPECT_NE(t.find("10.0.0.1???"), std::string::npos) << t;
  // The CLAIMED FROM column starts at the same display column on every line.
  std::vector<std::size_t> starts;
  std::size_t from = 0;
  for (std::size_t nl; (nl = t.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = t.substr(from, nl - from);
    std::size_t col = 0, i = 0;
    std::size_t at = line.find(line.find("CLAIMED") != std::string::npos ? "CLAIMED" : "10.0.0.1");
    if (at == std::string::npos) at = line.find("203.0.113.7");
    for (; i < at; ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if ((c & 0xc0) == 0x80) continue;       // continuation byte
      col += c >= 0xe4 && c <= 0xe9 ? 2 : 1;  // the CJK ideographs used here
    }
    starts.push_back(col);
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], starts[1]) << t;
  EXPECT_EQ(starts[0], starts[2]) << t;
}

TEST(PeerTable, ReplyDecodedTypedAndWrittenBackTheSame) {
  std::string body = R"({"peers":[
    {"peer_id":"p1","operator":"alice","state":"active","invite_expires_at":"2027-01-04T18:00:00Z",
     "session_id":"s1","session_seq":3,"expires_at":"2027-01-03T20:00:00Z","remaining_seconds":3600,
     "host_online":true,"claimed_from":"203.0.113.7","future_field":{"x":1}},
    {"peer_id":"p2","state":"invited","session_id":null}]})";
  auto rows = DecodePeerList(body);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].SessionSeq, 3);
  EXPECT_TRUE((*rows)[0].HostOnline);
  EXPECT_EQ((*rows)[0].ClaimedFrom, "203.0.113.7");
  EXPECT_EQ((*rows)[1].State, "invited");
  EXPECT_EQ((*rows)[1].SessionID, "");
  auto again = DecodePeerList(EncodePeerListJSON(*rows));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *rows);
}

TEST(PeerTable, MalformedRepliesRefused) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not_json", "<html>"},
      {"array_only", R"([{"peer_id":"p1"}])"},
      {"no_peers", R"({"rows":[]})"},
      {"peers_not_array", R"({"peers":{"peer_id":"p1"}})"},
      {"row_not_object", R"({"peers":["p1"]})"},
      {"row_without_peer", R"({"peers":[{"state":"active"}]})"},
      {"seconds_as_float", R"({"peers":[{"peer_id":"p1","remaining_seconds":1.5}]})"},
      {"online_as_string", R"({"peers":[{"peer_id":"p1","host_online":"yes"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodePeerList(c.body).has_value()) << c.name;
  }
  std::string many = R"({"peers":[)";
  for (std::size_t i = 0; i <= kMaxPeerRows; ++i) many += (i ? "," : "") + std::string("{}");
  EXPECT_FALSE(DecodePeerList(many + "]}").has_value());
}

}  // namespace
}  // namespace vq::opclient
