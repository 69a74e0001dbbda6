// The session ticket: sealed by the host, opened by the operator's side.
#include "internal/proto/ticket.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/base64url.h"
#include "internal/base/hex.h"
#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/crypto.h"

namespace vq::proto {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const std::string kPairKey = base64url::Encode(std::string(32, '\x5a'));
const std::string kPeer = "peer-0001_abc";

SessionTicket Ticket() {
  return SessionTicket{
      std::string(kTicketProtocol), "sess0123456789abcdefgh",   7,
      std::string(68, 'K'),         std::string(kTicketHostOS), std::string(kTicketHostArch),
      "2026-12-19T17:50:57Z"};
}

TEST(AES256GCM, MatchesThePublishedTestVector) {
  // AES-256 GCM test case 16 of the published GCM test vectors.
  const std::string key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = Unhex("cafebabefacedbaddecaf888");
  const std::string pt = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  const std::string aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string want =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  auto sealed = SealAES256GCM(key, iv, aad, pt);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex::Encode(*sealed), want);
  EXPECT_EQ(*OpenAES256GCM(key, iv, aad, *sealed), pt);
}

TEST(TicketAAD, LayoutWithTheFixedLabels) {
  EXPECT_EQ(ticketAAD("peer-0001", "sess-0002"),
            std::string("vq-ssh-ticket-v1\0peer-0001\0sess-0002\0host-pubkey",
                        16 + 1 + 9 + 1 + 9 + 1 + 11));
}

TEST(EncryptTicket, OpensWithTheSameKeyAndBindingOnly) {
  const SessionTicket t = Ticket();
  auto a = EncryptTicket(kPairKey, kPeer, t);
  auto b = EncryptTicket(kPairKey, kPeer, t);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);  // fresh nonce
  const std::size_t json_len = EncodeJSON(t).size();
  EXPECT_EQ(a->size(), static_cast<std::size_t>(std::ceil((28.0 + json_len) * 4 / 3)));
  EXPECT_EQ(a->find('='), std::string::npos);

  for (const auto& cipher : {*a, *b}) {
    auto opened = operatorlib::OpenTicket(kPairKey, kPeer, t.SessionID, cipher);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, t);
  }

  // Direct AES-256-GCM over the documented layout: key bytes as they are, nonce first.
  std::string raw = *base64url::Decode(*a);
  auto plain = OpenAES256GCM(std::string(32, '\x5a'), raw.substr(0, 12),
                             ticketAAD(kPeer, t.SessionID), raw.substr(12));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, EncodeJSON(t));

  EXPECT_FALSE(operatorlib::OpenTicket(kPairKey, kPeer, "sess0123456789abcdefgX", *a).has_value());
  EXPECT_FALSE(operatorlib::OpenTicket(kPairKey, "peer-0001_abd", t.SessionID, *a).has_value());
  EXPECT_FALSE(
      operatorlib::OpenTicket(base64url::Encode(std::string(32, '\x5b')), kPeer, t.SessionID, *a)
          .has_value());
  // Every single flipped bit, in nonce, ciphertext and tag.
  for (std::size_t i = 0; i < raw.size() * 8; ++i) {
    std::string bad = raw;
    bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
    EXPECT_FALSE(
        operatorlib::OpenTicket(kPairKey, kPeer, t.SessionID, base64url::Encode(bad)).has_value())
        << "bit " << i;
  }
  EXPECT_FALSE(operatorlib::OpenTicket(kPairKey, kPeer, t.SessionID,
                                       base64url::Encode(raw.substr(0, raw.size() - 1)))
                   .has_value());
}

TEST(EncryptTicket, RefusesBadKeysAndIdentifiers) {
  struct Case {
    std::string key, peer, session, want;
  } cases[] = {
      {base64url::Encode(std::string(31, 'k')), kPeer, "sess0123", "invalid pair_key"},
      {base64url::Encode(std::string(33, 'k')), kPeer, "sess0123", "invalid pair_key"},
      {"not base64!", kPeer, "sess0123", "invalid pair_key"},
      {base64url::Encode(std::string(32, 'k')) + "=", kPeer, "sess0123", "invalid pair_key"},
      // The key is checked before the identifiers.
      {"", "x", "y", "invalid pair_key"},
      {kPairKey, kPeer, "sess012", "invalid peer_id or session_id"},
      {kPairKey, kPeer, "sess.0123", "invalid peer_id or session_id"},
      {kPairKey, "peer.0001", "sess0123", "invalid peer_id or session_id"},
      {kPairKey, kPeer, "sess0123", ""},
  };
  for (const auto& c : cases) {
    SessionTicket t = Ticket();
    t.SessionID = c.session;
    auto r = EncryptTicket(c.key, c.peer, t);
    EXPECT_EQ(r.has_value() ? "" : r.error().message(), c.want) << c.key << " " << c.session;
  }
}

}  // namespace
}  // namespace vq::proto
