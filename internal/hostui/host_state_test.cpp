// The host record's file format, atomic replacement and binding check.
#include "internal/hostui/host_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/proto/fingerprint.h"
#include "testing/controller/controller_testing.h"

namespace vq::hostui {
namespace {

namespace fs = std::filesystem;

TEST(HostStateTest, FileFormat) {
  HostState s{"peer-0001", "https://r.example", "", "ab12", "tok", true, 7};
  EXPECT_EQ(encodeHostState(s),
            "{\n"
            "  \"peer_id\": \"peer-0001\",\n"
            "  \"relay_url\": \"https://r.example\",\n"
            "  \"tls_pin\": \"\",\n"
            "  \"invite_fingerprint\": \"ab12\",\n"
            "  \"host_token\": \"tok\",\n"
            "  \"claimed\": true,\n"
            "  \"last_session_seq\": 7\n"
            "}\n");
  s.InviteFingerprint.clear();
  EXPECT_EQ(encodeHostState(s).find("invite_fingerprint"), std::string::npos);
  EXPECT_EQ(decodeHostState(encodeHostState(s)).value(), s);
}

TEST(HostStateTest, Reading) {
  auto r = decodeHostState(R"({"peer_id":"p","other":[1,2],"LAST_SESSION_SEQ":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->PeerID, "p");
  EXPECT_EQ(r->LastSessionSeq, 3);
  EXPECT_FALSE(r->Claimed);
  EXPECT_FALSE(decodeHostState(R"({"claimed":"yes"})").has_value());
  EXPECT_FALSE(decodeHostState(R"({"last_session_seq":1.5})").has_value());
  EXPECT_FALSE(decodeHostState("{").has_value());
  EXPECT_FALSE(decodeHostState("[]").has_value());
}

TEST(HostStateTest, LoadAndSave) {
  testing::TempDir tmp;
  std::string file = tmp.Join("dir/sub/host_state.json");
  auto none = loadHostState(file);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->found);
  EXPECT_FALSE(fs::exists(tmp.Join("dir")));

  HostState s{"peer-0001", "https://r.example", "", "", "tok", false, 0};
  ASSERT_TRUE(saveHostState(file, s).has_value());
#ifndef _WIN32  // Windows has no permission bits
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp.Join("dir/sub")).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  auto back = loadHostState(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->found);
  EXPECT_EQ(back->state, s);

  // Keys of no field are dropped by the next save; nothing else stays behind.
  std::ofstream(file) << R"({"peer_id":"peer-0001","extra":true,"claimed":true})";
  back = loadHostState(file);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(saveHostState(file, back->state).has_value());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("extra"), std::string::npos);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.Join("dir/sub"))) entries += e.exists();
  EXPECT_EQ(entries, 1);

  std::ofstream(file) << "{not json";
  EXPECT_FALSE(loadHostState(file).has_value());
}

TEST(HostStateTest, Binding) {
  testing::SSHKey key;
  auto inv = testing::MakeInvite("https://relay.example:8443", std::string(64, 'a'), key.pub_b64);
  const std::string fp = proto::ComputeInviteFingerprint(inv).value();
  const HostState good{inv.PeerID, inv.RelayURL, inv.TLSPin, fp, "tok", true, 3};
  EXPECT_TRUE(verifyHostStateBinding(good, inv).has_value());

  struct Case {
    const char* name;
    std::function<void(HostState&, proto::Invitation&)> change;
    const char* want;  // nullptr: binds
  } cases[] = {
      {"peer", [](HostState& s, proto::Invitation&) { s.PeerID += "x"; }, "peer_id 不一致"},
      {"stored url empty", [](HostState& s, proto::Invitation&) { s.RelayURL = ""; },
       "历史记录中继地址损坏"},
      {"invite url", [](HostState&, proto::Invitation& i) { i.RelayURL = "http://x"; },
       "当前邀请中继地址无效"},
      {"other relay",
       [](HostState& s, proto::Invitation&) { s.RelayURL = "https://relay.example:9443"; },
       "中继服务器地址不一致"},
      {"trailing slash binds",
       [](HostState& s, proto::Invitation&) { s.RelayURL = "https://relay.example:8443/"; },
       nullptr},
      {"stored pin", [](HostState& s, proto::Invitation&) { s.TLSPin = "zz"; },
       "历史记录证书指纹损坏"},
      {"invite pin", [](HostState&, proto::Invitation& i) { i.TLSPin = "zz"; },
       "当前邀请证书指纹无效"},
      {"other pin", [](HostState& s, proto::Invitation&) { s.TLSPin = std::string(64, 'b'); },
       "证书指纹不一致"},
      {"pin spelling binds",
       [](HostState& s, proto::Invitation&) {
         s.TLSPin = "AA";
         for (int i = 1; i < 32; ++i) s.TLSPin += ":AA";
       },
       nullptr},
      {"claim token", [](HostState&, proto::Invitation& i) { i.ClaimToken += "x"; },
       "邀请指纹（5 元组）不一致"},
      {"operator key", [](HostState&, proto::Invitation& i) { i.OperatorPubKey += "A"; },
       "邀请指纹（5 元组）不一致"},
      {"alias, pair key, expiry bind",
       [](HostState&, proto::Invitation& i) {
         i.Alias = "别人";
         i.PairKey = "x";
         i.ExpiresAt = "later";
       },
       nullptr},
      {"no fingerprint: address and pin only",
       [](HostState& s, proto::Invitation& i) {
         s.InviteFingerprint = "";
         i.ClaimToken += "x";
       },
       nullptr},
      {"short fingerprint",
       [](HostState& s, proto::Invitation&) { s.InviteFingerprint.pop_back(); },
       "邀请指纹（5 元组）不一致"},
  };
  for (const auto& c : cases) {
    HostState s = good;
    proto::Invitation i = inv;
    c.change(s, i);
    auto st = verifyHostStateBinding(s, i);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vq::hostui
