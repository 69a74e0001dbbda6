// The operator's side: fresh invitations that the host accepts as codes.
#include "internal/operatorlib/operatorlib.h"

#include <gtest/gtest.h>

#include "internal/base/base64url.h"
#include "internal/proto/invite_code.h"

namespace vq::operatorlib {
namespace {

InvitationParams Params() {
  InvitationParams p;
  p.Alias = "李四";
  p.RelayURL = " HTTPS://relay.example:8443/ ";
  p.TLSPin = "AA:" + std::string(62, 'B');
  p.OperatorPubKey = Ed25519SSHPubKey(std::string(32, '\x03'));
  p.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(1797695457));
  return p;
}

TEST(MakeInvitation, FreshValidInvitationsThatTravelAsCodes) {
  auto a = MakeInvitation(Params());
  auto b = MakeInvitation(Params());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Version, 1);
  EXPECT_EQ(a->PeerID.size(), 22u);
  EXPECT_TRUE(proto::ValidateID(a->PeerID));
  EXPECT_EQ(a->ClaimToken.size(), 43u);
  EXPECT_EQ(base64url::Decode(a->PairKey)->size(), 32u);
  EXPECT_EQ(a->RelayURL, "https://relay.example:8443");
  EXPECT_EQ(a->TLSPin, "aa" + std::string(62, 'b'));
  EXPECT_EQ(a->ExpiresAt, "2026-12-19T15:50:57Z");
  EXPECT_NE(a->PeerID, b->PeerID);
  EXPECT_NE(a->ClaimToken, b->ClaimToken);
  EXPECT_NE(a->PairKey, b->PairKey);

  auto decoded = proto::DecodeInviteCode(MakeInviteCode(*a));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, *a);
}

TEST(MakeInvitation, RefusesWhatTheHostWouldRefuse) {
  InvitationParams p = Params();
  p.Alias = "";
  EXPECT_EQ(MakeInvitation(p).error().message(), "客户备注（alias）格式非法");
  p = Params();
  p.RelayURL = "http://relay.example";
  EXPECT_FALSE(MakeInvitation(p).has_value());
  p = Params();
  p.OperatorPubKey = "AAAA";
  EXPECT_EQ(MakeInvitation(p).error().message(), "操作端公钥长度非法（仅支持 ssh-ed25519）");
}

TEST(MakeInviteCode, Layout) {
  std::string code = MakeInviteCode(std::string_view("{}"));
  EXPECT_EQ(code, "vq1:" + base64url::Encode("{}") + "." + proto::inviteCodeCheck8("e30"));
}

}  // namespace
}  // namespace vq::operatorlib
