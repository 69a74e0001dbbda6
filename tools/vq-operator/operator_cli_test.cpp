// vq-operator's relay commands (profile, sessions, revoke, invite from the profile)
// run as the operator runs them, against a real TLS relay whose replies the test
// scripts: what they send, what they print, and that the token never shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/relay/relay.h"
#include "testing/sshclient/sshclient.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::opclient {
namespace {

using namespace std::chrono_literals;
using testrelay::Endpoint;
using testrelay::Refusal;
using testrelay::WithStatus;
using vq::testing::Outcome;
using vq::testing::RunProgram;
using vq::testing::TempDir;

constexpr const char* kToken = "op-tok_9fA2-secret";

const char* kPeers = R"({"peers":[
  {"peer_id":"peer-one","operator":"alice","state":"active","invite_expires_at":"2027-01-04T18:00:00Z",
   "session_id":"s1","session_seq":1,"expires_at":"2027-01-03T20:00:00Z","remaining_seconds":3720,
   "host_online":true,"claimed_from":"203.0.113.7"},
  {"peer_id":"peer-two","operator":"alice","state":"invited","invite_expires_at":"2027-01-04T19:00:00Z",
   "host_online":false}]})";

class OperatorCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.SetReply(Endpoint::other, WithStatus(200, kPeers));
    ASSERT_TRUE(vq::testing::WriteFile(dir_.Join("token"), std::string(kToken) + "\n"));
    ASSERT_EQ(::chmod(dir_.Join("token").c_str(), 0600), 0);
  }

  Outcome Run(std::vector<std::string> args, std::string stdin_data = "") {
    args.insert(args.begin(), VQ_OPERATOR_BIN);
    auto out = RunProgram({args,
                           {"XDG_CONFIG_HOME=" + dir_.Join("config"), "HOME=" + dir_.Join("home"),
                            "VQ_OPERATOR_DIR=" + dir_.Join("op")},
                           ""},
                          stdin_data, 60s);
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    EXPECT_EQ(out->out.find(kToken), std::string::npos) << out->out;
    EXPECT_EQ(out->err.find(kToken), std::string::npos) << out->err;
    return *out;
  }

  Outcome SetProfile(const std::string& url, const std::string& pin) {
    return Run({"profile", "set", "--relay", url, "--pin", pin, "--token", "-"},
               std::string(kToken) + "\n");
  }

  std::string ProfilePath() { return dir_.Join("config/vq-operator/profile.json"); }

  // The requests to `path`, in order.
  std::vector<testrelay::RecordedRequest> To(const std::string& path) {
    std::vector<testrelay::RecordedRequest> out;
    for (auto& r : relay_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  TempDir dir_{"vq-opcli-"};
  testrelay::Relay relay_;
};

TEST_F(OperatorCliTest, ProfileSetFromStandardInputIsCheckedSavedOwnerOnlyAndUsedByDefault) {
  auto set = SetProfile(relay_.URL(), relay_.Pin());
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_NE(set.out.find("the relay accepts it (2 peers)"), std::string::npos) << set.out;
  struct stat st {};
  ASSERT_EQ(::stat(ProfilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto show = Run({"profile", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find(relay_.Pin()), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("(set, not shown)"), std::string::npos) << show.out;

  // sessions without a relay flag: the profile's relay, with the profile's token.
  auto table = Run({"sessions"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out,
            "PEER      STATE    REMAINING  HOST    OPERATOR  CLAIMED FROM  INVITE EXPIRES\n"
            "peer-one  active   1h02m      online  alice     203.0.113.7   2027-01-04T18:00:00Z\n"
            "peer-two  invited  -          -       alice     -             2027-01-04T19:00:00Z\n");
  auto js = Run({"sessions", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto j = nlohmann::json::parse(js.out);
  ASSERT_EQ(j["peers"].size(), 2u);
  EXPECT_EQ(j["peers"][0]["remaining_seconds"], 3720);
  EXPECT_EQ(j["peers"][0]["host_online"], true);
  EXPECT_EQ(j["peers"][1]["state"], "invited");

  auto reqs = To("/v1/operator/peers");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  }
}

TEST_F(OperatorCliTest, ProfileNotSavedWhenTheRelayDoesNotAcceptIt) {
  struct Case {
    const char* name;
    std::string url, pin;
    std::optional<testrelay::Reply> reply;
    std::string says;
  } cases[] = {
      {"pin_mismatch", relay_.URL(), std::string(64, 'a'), std::nullopt, "pin mismatch"},
      {"unreachable", "https://127.0.0.1:1", relay_.Pin(), std::nullopt,
       "cannot reach the relay at https://127.0.0.1:1"},
      {"unauthorized", relay_.URL(), relay_.Pin(), Refusal(401, "unauthorized"),
       "refused the operator token"},
      {"older_relay", relay_.URL(), relay_.Pin(), Refusal(404, "not_found"),
       "does not offer this request"},
      {"not_a_relay", relay_.URL(), relay_.Pin(), WithStatus(200, R"({"peers":"none"})"),
       "answered something this tool cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) relay_.QueueReply(Endpoint::other, *c.reply);
    auto out = SetProfile(c.url, c.pin);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("profile not saved"), std::string::npos) << out.err;
    // One line, so a script's log keeps it whole.
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << out.err;
    struct stat st {};
    EXPECT_NE(::stat(ProfilePath().c_str(), &st), 0);
  }
  // Without the check it is saved for later.
  auto offline = Run({"profile", "set", "--relay", "https://127.0.0.1:1", "--pin", relay_.Pin(),
                      "--token-file", dir_.Join("token"), "--no-check"});
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
}

TEST_F(OperatorCliTest, ProfileFromARelayJsonInAFileOfItsOwn) {
  // What a relay writes beside its state, read for the URL and the pin.
  nlohmann::json info = {{"relay_url", relay_.URL()}, {"tls_pin", relay_.Pin()}, {"pid", 1}};
  ASSERT_TRUE(vq::testing::WriteFile(dir_.Join("relay.json"), info.dump()));
  std::string other = dir_.Join("elsewhere/helpdesk.json");
  auto set = Run({"profile", "set", "--relay-info", dir_.Join("relay.json"), "--token-file",
                  dir_.Join("token"), "--profile", other});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  struct stat st {};
  EXPECT_NE(::stat(ProfilePath().c_str(), &st), 0) << "the default profile was written";
  EXPECT_EQ(Run({"sessions"}).exit_code, 1);
  auto table = Run({"sessions", "--profile", other});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.out.find("peer-one"), std::string::npos) << table.out;
  EXPECT_EQ(Run({"profile", "path", "--profile", other}).out, other + "\n");
}

TEST_F(OperatorCliTest, TokenNeverTakenFromTheCommandLine) {
  auto out = Run(
      {"profile", "set", "--relay", relay_.URL(), "--pin", relay_.Pin(), "--token", "abc-token"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_NE(out.err.find("process list"), std::string::npos) << out.err;
}

TEST_F(OperatorCliTest, RevokeSendsThePeerAndExplainsRefusals) {
  ASSERT_EQ(SetProfile(relay_.URL(), relay_.Pin()).exit_code, 0);
  relay_.QueueReply(Endpoint::other, WithStatus(200, "{}"));
  auto ok = Run({"revoke", "peer-one"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("peer peer-one revoked"), std::string::npos) << ok.out;
  auto reqs = To("/v1/operator/revoke");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"peer_id", "peer-one"}}));
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);

  struct Case {
    const char* name;
    testrelay::Reply reply;
    std::string says;
  } cases[] = {
      {"unknown_peer", Refusal(404, "unknown_peer"), "knows no such peer of yours"},
      {"unauthorized", Refusal(401, "unauthorized"), "refused the operator token"},
      {"rate_limited", Refusal(429, "rate_limited", "3"), "slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.QueueReply(Endpoint::other, c.reply);
    auto out = Run({"revoke", "peer-x"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find("revoking peer-x: "), std::string::npos) << out.err;
    EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << out.err;
  }
  EXPECT_EQ(Run({"revoke"}).exit_code, 2);
}

TEST_F(OperatorCliTest, MissingOrForeignProfileSaysWhatToDo) {
  auto none = Run({"sessions"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no operator profile at " + ProfilePath()), std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("vq-operator profile set"), std::string::npos) << none.err;

  ASSERT_EQ(SetProfile(relay_.URL(), relay_.Pin()).exit_code, 0);
  // A loosened profile is refused rather than used.
  ASSERT_EQ(::chmod(ProfilePath().c_str(), 0644), 0);
  auto loose = Run({"sessions"});
  EXPECT_EQ(loose.exit_code, 1);
  EXPECT_NE(loose.err.find("readable by others"), std::string::npos) << loose.err;
  ASSERT_EQ(::chmod(ProfilePath().c_str(), 0600), 0);

  // The profile's token is never sent to another relay than the profile's.
  testrelay::Relay other;
  auto foreign = Run({"sessions", "--relay", other.URL(), "--pin", other.Pin()});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_NE(foreign.err.find("is for " + relay_.URL()), std::string::npos) << foreign.err;
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(OperatorCliTest, InviteRegistersWithTheProfileAndTheFolderKeepsUsingIt) {
  ASSERT_EQ(SetProfile(relay_.URL(), relay_.Pin()).exit_code, 0);
  auto keygen = RunProgram(
      {{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "op", "-f", dir_.Join("op_key")},
       {},
       ""},
      "", 20s);
  ASSERT_TRUE(keygen && keygen->exit_code == 0);
  relay_.QueueReply(Endpoint::other, WithStatus(200, "{}"));
  auto inv = Run({"invite", "--key", dir_.Join("op_key.pub"), "--alias", "王五"});
  ASSERT_EQ(inv.exit_code, 0) << inv.err;
  auto reg = To("/v1/operator/invitations");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Header("Authorization"), std::string("Bearer ") + kToken);
  auto folder = vq::testing::ReadFile(dir_.Join("op/operator.json"));
  ASSERT_TRUE(folder);
  auto j = nlohmann::json::parse(*folder);
  EXPECT_EQ(j["relay_url"], relay_.URL());
  EXPECT_EQ(j["operator_profile"], ProfilePath());
  EXPECT_EQ(folder->find(kToken), std::string::npos) << "operator.json holds the token itself";

  // "end" on that folder authenticates with the profile's token.
  relay_.QueueReply(Endpoint::other, WithStatus(200, "{}"));
  auto end = Run({"end"});
  EXPECT_EQ(end.exit_code, 0) << end.err;
  auto ends = To("/v1/operator/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Header("Authorization"), std::string("Bearer ") + kToken);
}

}  // namespace
}  // namespace vq::opclient
