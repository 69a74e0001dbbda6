// The invitation fingerprint that binds a stored host record to its invitation.
#include "internal/proto/fingerprint.h"

#include <gtest/gtest.h>

namespace vq::proto {
namespace {

Invitation Sample() {
  Invitation inv;
  inv.Version = 1;
  inv.PeerID = "peer-0001_abc";
  inv.Alias = "张三";
  inv.RelayURL = "https://relay.example:8443";
  inv.TLSPin = std::string(64, 'c');
  inv.ClaimToken = "claim-token-0123456789-abcdefghijk";
  inv.PairKey = "PAIR";
  inv.OperatorPubKey = "OPKEY";
  inv.ExpiresAt = "2026-12-19T15:50:57Z";
  return inv;
}

// Expected digests computed outside the code, with printf and sha256sum over the
// documented layout.
TEST(ComputeInviteFingerprint, KnownDigests) {
  EXPECT_EQ(*ComputeInviteFingerprint(Sample()),
            "8c1d6b4f3c8785ebc64cf8027e9d5105e42d008db14fdfe4030c807fc4a8bee9");
  Invitation no_pin = Sample();
  no_pin.TLSPin = "";
  EXPECT_EQ(*ComputeInviteFingerprint(no_pin),
            "356d27d56efdf07ecb1657abbc966fabbc691d145005dc20b723676822c5e5d1");
}

TEST(ComputeInviteFingerprint, CoversTheFiveFieldsInCanonicalForm) {
  const std::string base = *ComputeInviteFingerprint(Sample());
  Invitation same = Sample();
  same.RelayURL = " HTTPS://relay.example:8443// ";
  same.TLSPin = std::string(64, 'C');
  same.TLSPin.insert(2, ":");
  same.Version = 9;
  same.Alias = "other";
  same.PairKey = "other";
  same.ExpiresAt = "other";
  EXPECT_EQ(*ComputeInviteFingerprint(same), base);

  for (auto change : {+[](Invitation& i) { i.PeerID += "x"; },
                      +[](Invitation& i) { i.RelayURL = "https://relay.example:8444"; },
                      +[](Invitation& i) { i.RelayURL = "https://Relay.example:8443"; },
                      +[](Invitation& i) { i.TLSPin = std::string(64, 'd'); },
                      +[](Invitation& i) { i.ClaimToken += "x"; },
                      +[](Invitation& i) { i.OperatorPubKey += "x"; }}) {
    Invitation inv = Sample();
    change(inv);
    EXPECT_NE(*ComputeInviteFingerprint(inv), base);
  }
}

TEST(ComputeInviteFingerprint, PassesParserErrorsThrough) {
  Invitation bad_url = Sample();
  bad_url.RelayURL = "http://relay.example";
  EXPECT_EQ(ComputeInviteFingerprint(bad_url).error().message(),
            "server URL must be a plain https://host[:port] address");
  Invitation bad_pin = Sample();
  bad_pin.TLSPin = "abc";
  EXPECT_EQ(ComputeInviteFingerprint(bad_pin).error().message(),
            "TLS pin must be a 64-character SHA-256 hex string");
}

}  // namespace
}  // namespace vq::proto
