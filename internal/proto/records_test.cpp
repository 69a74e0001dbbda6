// Relay records: byte-exact bodies and lenient replies.
#include "internal/proto/records.h"

#include <gtest/gtest.h>

namespace vq::proto {
namespace {

TEST(RelayRecords, RequestsAreWrittenByteForByte) {
  EXPECT_EQ(EncodeJSON(HostClaimRequest{"peer-0001", "claim-xyz", "host-tok"}),
            R"({"peer_id":"peer-0001","claim_token":"claim-xyz","host_token":"host-tok"})");
  HostSessionStartRequest start{"peer-0001", "sess-1234", 3, "CIPHER", 7200};
  EXPECT_EQ(EncodeJSON(start), R"({"peer_id":"peer-0001","session_id":"sess-1234","session_seq":3,)"
                               R"("ticket_cipher":"CIPHER","duration_seconds":7200})");
  start.DurationSeconds = 0;
  EXPECT_EQ(EncodeJSON(start), R"({"peer_id":"peer-0001","session_id":"sess-1234","session_seq":3,)"
                               R"("ticket_cipher":"CIPHER","duration_seconds":0})");
  start.DurationSeconds.reset();
  EXPECT_EQ(EncodeJSON(start), R"({"peer_id":"peer-0001","session_id":"sess-1234","session_seq":3,)"
                               R"("ticket_cipher":"CIPHER"})");
  EXPECT_EQ(EncodeJSON(HostSessionEndRequest{"peer-0001", "sess-1234"}),
            R"({"peer_id":"peer-0001","session_id":"sess-1234"})");
  EXPECT_EQ(EncodeJSON(SessionTicket{"velmoro-quist-ssh-v1", "sess-1234", -1, "KEY", "windows",
                                     "amd64", "2026-12-19T15:50:57Z"}),
            R"({"protocol":"velmoro-quist-ssh-v1","session_id":"sess-1234","session_seq":-1,)"
            R"("host_pub_key":"KEY","host_os":"windows","host_arch":"amd64",)"
            R"("expires_at":"2026-12-19T15:50:57Z"})");
  // Text that needs escaping stays valid JSON; non-ASCII is written as UTF-8.
  EXPECT_EQ(EncodeJSON(ErrorEnvelope{"a\"b\\c\n客"}), "{\"code\":\"a\\\"b\\\\c\\n客\"}");
}

TEST(RelayRecords, RepliesAreReadLeniently) {
  auto r = DecodeHostSessionStartResponse(
      R"({"session_id":"s1","SESSION_SEQ":4,"expires_at":"2026-12-19T15:50:57Z",)"
      R"("remaining_seconds":60,"relay_only":{"a":[1,2]},"n":1.5} trailing)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->SessionID, "s1");
  EXPECT_EQ(r->SessionSeq, 4);
  EXPECT_EQ(r->ExpiresAt, "2026-12-19T15:50:57Z");
  EXPECT_EQ(r->RemainingSeconds, 60);

  auto missing = DecodeHostSessionStartResponse(R"({"session_id":"s1"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->RemainingSeconds, 0);

  EXPECT_FALSE(DecodeHostSessionStartResponse(R"({"remaining_seconds":1.5})").has_value());
  EXPECT_FALSE(DecodeHostSessionStartResponse("<html>").has_value());
  EXPECT_FALSE(DecodeHostSessionStartResponse("").has_value());

  EXPECT_EQ(DecodeErrorEnvelope(R"({"code":"peer_revoked","message":"x"})")->Code, "peer_revoked");
  EXPECT_EQ(DecodeErrorEnvelope(R"({})")->Code, "");
}

TEST(RelayRecords, RequestsReadBackAsWritten) {
  HostSessionStartRequest with{"peer-0001", "sess-1234", 3, "CIPHER", 0};
  auto got = DecodeHostSessionStartRequest(EncodeJSON(with));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DurationSeconds, std::optional<std::int64_t>(0));
  HostSessionStartRequest without{"peer-0001", "sess-1234", 3, "CIPHER", std::nullopt};
  EXPECT_FALSE(DecodeHostSessionStartRequest(EncodeJSON(without))->DurationSeconds.has_value());
  auto claim = DecodeHostClaimRequest(EncodeJSON(HostClaimRequest{"p", "c", "h"}));
  EXPECT_EQ(claim->HostToken, "h");
  SessionTicket t{"velmoro-quist-ssh-v1", "sess-1234", 9, "KEY", "windows", "amd64", "x"};
  EXPECT_EQ(*DecodeSessionTicket(EncodeJSON(t)), t);
}

}  // namespace
}  // namespace vq::proto
