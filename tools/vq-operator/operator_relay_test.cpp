// vq-operator against the real vq-relay, both as programs: named operators with
// their profiles, an invitation registered through one, and what each operator may
// see and revoke.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/proto/invitation.h"
#include "testing/relayserver/relay_testing.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::opclient {
namespace {

using namespace std::chrono_literals;
using vq::testing::Outcome;
using vq::testing::Process;
using vq::testing::RunProgram;
using vq::testing::TempDir;

class OperatorRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRelay();
    for (const char* name : {"alice", "bob"}) {
      auto out = Relay({"operator", "add", name});
      ASSERT_EQ(out.exit_code, 0) << out.err;
      tokens_[name] = out.out.substr(0, out.out.find('\n'));
      ASSERT_FALSE(tokens_[name].empty());
    }
    auto keygen = RunProgram(
        {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "op", "-f", dir_.Join("op_key")},
         {},
         ""},
        "", 20s);
    ASSERT_TRUE(keygen && keygen->exit_code == 0);
  }

  void StartRelay() {
    auto p = Process::Start({{VQ_RELAY_BIN, "serve", "--state-dir", dir_.Join("relay"), "--listen",
                              "127.0.0.1:0", "--admin-listen", "127.0.0.1:0", "--quiet"},
                             {},
                             ""});
    ASSERT_TRUE(p) << p.error().message();
    relay_ = std::move(*p);
    ASSERT_TRUE(relay_->WaitForStdout("admin_url ", 30s)) << relay_->Stderr();
    auto field = [&](const std::string& key) {
      std::string out = relay_->Stdout();
      auto at = out.find(key + " ");
      return out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
    };
    url_ = field("relay_url");
    pin_ = field("tls_pin");
  }

  Outcome Relay(std::vector<std::string> args) {
    args.insert(args.begin(), VQ_RELAY_BIN);
    args.insert(args.end(), {"--state-dir", dir_.Join("relay")});
    auto out = RunProgram({args, {}, ""}, "", 30s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Outcome{};
  }

  // vq-operator as the named operator, with a configuration folder of its own.
  Outcome As(const std::string& name, std::vector<std::string> args, std::string in = "") {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto out = RunProgram({args,
                           {"XDG_CONFIG_HOME=" + dir_.Join(name + "/config"),
                            "VQ_OPERATOR_DIR=" + dir_.Join(name + "/op")},
                           ""},
                          in, 60s);
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    for (const auto& [who, token] : tokens_) {
      EXPECT_EQ(out->out.find(token), std::string::npos) << who << "'s token shown";
      EXPECT_EQ(out->err.find(token), std::string::npos) << who << "'s token shown";
    }
    return *out;
  }

  Outcome SetProfile(const std::string& name, const std::string& pin) {
    return As(name, {"profile", "set", "--relay", url_, "--pin", pin, "--token", "-"},
              tokens_[name] + "\n");
  }

  nlohmann::json Peers(const std::string& name) {
    auto out = As(name, {"sessions", "--json"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return nlohmann::json::parse(out.out, nullptr, false)["peers"];
  }

  TempDir dir_{"vq-oprelay-"};
  std::unique_ptr<Process> relay_;
  std::string url_, pin_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(OperatorRelayTest, EachOperatorSeesAndRevokesOnlyTheirOwnPeers) {
  ASSERT_EQ(SetProfile("alice", pin_).exit_code, 0);
  ASSERT_EQ(SetProfile("bob", pin_).exit_code, 0);
  auto inv = As("alice", {"invite", "--key", dir_.Join("op_key.pub"), "--alias", "王五"});
  ASSERT_EQ(inv.exit_code, 0) << inv.err;
  auto folder = vq::testing::ReadFile(dir_.Join("alice/op/operator.json"));
  ASSERT_TRUE(folder);
  std::string peer = nlohmann::json::parse(*folder)["peer_id"];

  auto mine = Peers("alice");
  ASSERT_EQ(mine.size(), 1u) << mine;
  EXPECT_EQ(mine[0]["peer_id"], peer);
  EXPECT_EQ(mine[0]["state"], "invited");
  EXPECT_EQ(mine[0]["operator"], "alice");
  EXPECT_EQ(mine[0]["host_online"], false);
  auto table = As("alice", {"sessions"});
  EXPECT_NE(table.out.find(peer + "  invited"), std::string::npos) << table.out;

  // To bob, alice's peer does not exist: not listed, not revocable.
  EXPECT_TRUE(Peers("bob").empty());
  auto theirs = As("bob", {"revoke", peer});
  EXPECT_EQ(theirs.exit_code, 1);
  EXPECT_NE(theirs.err.find("knows no such peer of yours"), std::string::npos) << theirs.err;
  EXPECT_EQ(Peers("alice")[0]["state"], "invited");

  auto revoke = As("alice", {"revoke", peer});
  EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(Peers("alice")[0]["state"], "revoked");
  // Revoking again changes nothing and is no error: a script may repeat it.
  auto again = As("alice", {"revoke", peer});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Peers("alice")[0]["state"], "revoked");
}

TEST_F(OperatorRelayTest, ARunningSessionIsListedAndItsRevocationReachesTheHost) {
  ASSERT_EQ(SetProfile("alice", pin_).exit_code, 0);
  ASSERT_EQ(As("alice", {"invite", "--key", dir_.Join("op_key.pub"), "--alias", "王五"}).exit_code,
            0);
  auto text = vq::testing::ReadFile(dir_.Join("alice/op/invite.json"));
  ASSERT_TRUE(text);
  proto::Invitation inv;
  ASSERT_TRUE(proto::DecodeStrictJSON(*text, proto::kInviteFileLimit, inv));
  relay::testing::StandInHost host(inv);
  ASSERT_EQ(host.Claim().status, 200);
  ASSERT_EQ(host.Start(1, 7200).status, 200);
  ASSERT_EQ(host.OpenEvents().status, 200);
  ASSERT_TRUE(host.WaitEvent("ready", 1, 10s));

  auto peers = Peers("alice");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["state"], "active");
  EXPECT_EQ(peers[0]["host_online"], true);
  EXPECT_EQ(peers[0]["claimed_from"], "127.0.0.1");
  EXPECT_GT(peers[0]["remaining_seconds"].get<int>(), 7000);
  EXPECT_LE(peers[0]["remaining_seconds"].get<int>(), 7200);
  auto table = As("alice", {"sessions"});
  EXPECT_NE(table.out.find(inv.PeerID + "  active  1h5"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("online"), std::string::npos) << table.out;

  auto revoke = As("alice", {"revoke", inv.PeerID});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  // The host's stream is closed, and the host is refused as revoked when it comes back.
  EXPECT_TRUE(host.WaitStreamsEnded(1, 10s));
  auto back = host.OpenEvents();
  EXPECT_EQ(back.status, 410);
  EXPECT_EQ(back.code, "peer_revoked");
  peers = Peers("alice");
  EXPECT_EQ(peers[0]["state"], "revoked");
}

TEST_F(OperatorRelayTest, ClearErrorsFromARealRelay) {
  auto wrong_pin = SetProfile("alice", std::string(64, 'a'));
  EXPECT_EQ(wrong_pin.exit_code, 1);
  EXPECT_NE(wrong_pin.err.find("pin mismatch"), std::string::npos) << wrong_pin.err;

  ASSERT_EQ(SetProfile("bob", pin_).exit_code, 0);
  auto removed = Relay({"operator", "remove", "bob"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  auto gone = As("bob", {"sessions"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.err.find("refused the operator token"), std::string::npos) << gone.err;

  ASSERT_EQ(SetProfile("alice", pin_).exit_code, 0);
  relay_->Kill(SIGTERM);
  ASSERT_TRUE(relay_->Wait(30s));
  auto down = As("alice", {"sessions"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("cannot reach the relay at " + url_), std::string::npos) << down.err;
}

}  // namespace
}  // namespace vq::opclient
