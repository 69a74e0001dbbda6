// vq-relay as its own process: the sub-commands on the state folder, a drain by
// SIGTERM, and a relay SIGKILLed at random moments that loses nothing it had
// acknowledged.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "cmd/vq-relay/config.h"
#include "internal/relay/store/store.h"
#include "testing/relayserver/relay_process_testing.h"
#include "testing/relayserver/relay_testing.h"

namespace vq::relaycmd {
namespace {

using namespace std::chrono_literals;
using relay::testing::Reply;
using relay::testing::StandInHost;
using testing::RelayProcess;
using json = nlohmann::json;

std::shared_ptr<tlscfg::EndpointDialer> Dialer(const RelayProcess& r) {
  auto d = tlscfg::NewEndpointDialer(r.URL(), "", "", "", r.Pin(), std::nullopt, true);
  EXPECT_TRUE(d) << d.error().message();
  return *d;
}

proto::Invitation Register(const RelayProcess& r, const tlscfg::EndpointDialer& d,
                           const std::string& token, int* status = nullptr) {
  auto inv = relay::testing::MakeInvitation(r.URL(), r.Pin(), *proto::RandomID(12), "");
  json body = {
      {"peer_id", inv.PeerID}, {"claim_token", inv.ClaimToken}, {"expires_at", inv.ExpiresAt}};
  auto reply =
      relay::testing::Request(d, r.URL(), "POST", "/v1/operator/invitations", body.dump(), token);
  if (status) {
    *status = reply.status;
  } else {
    EXPECT_EQ(reply.status, 200) << reply.code;
  }
  return inv;
}

TEST(VqRelayConfig, FileAndDurations) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"listen": ["0.0.0.0:443", {"address": "[::]:8443", "identity": "next"}],
          "admin_listen": "off", "ping_interval": "1m30s",
          "limits": {"connections_per_address": 10, "head_time": "2s"}})",
       ""},
      {R"({"listen": "127.0.0.1"})", "listen address wants ADDR:PORT: 127.0.0.1"},
      {R"({"limits": {"head_tme": "2s"}})", "unknown key limits.head_tme"},
      {R"({"ping_interval": "15 seconds"})",
       "ping_interval: bad duration unit \"\" (ms, s, m, h, d)"},
      {R"({"listen": [{"address": "1.2.3.4:1", "identity": "../x"}]})",
       "listen.identity: letters, digits, - and _ only"},
      {"[1]", "the config file is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    relay::Options o;
    Status st = ApplyConfig(c.text, o);
    if (*c.error == 0) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  relay::Options o;
  ASSERT_TRUE(ApplyConfig(cases[0].text, o));
  ASSERT_EQ(o.listeners.size(), 2u);
  EXPECT_EQ(o.listeners[1].host, "::");
  EXPECT_EQ(o.listeners[1].port, 8443);
  EXPECT_EQ(o.listeners[1].identity, "next");
  EXPECT_EQ(o.admin_port, -1);
  EXPECT_EQ(o.ping_interval, 90s);
  EXPECT_EQ(o.limits.connections_per_address, 10u);
  EXPECT_EQ(o.limits.head_time, 2s);
}

TEST(VqRelay, CommandsOnTheStateFolderReachTheRunningRelay) {
  vq::testing::TempDir dir("vq-relay-cli-");
  RelayProcess r(dir.Join("state"));
  std::string alice = r.AddOperator("alice");
  ASSERT_EQ(alice.size(), 43u);
  auto again = r.Cli({"operator", "add", "alice"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  r.AddOperator("root", true);
  auto list = r.Cli({"operator", "list"});
  EXPECT_NE(list.out.find("alice\toperator"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("root\tadmin"), std::string::npos) << list.out;
  auto pin = r.Cli({"pin"});

  ASSERT_NO_FATAL_FAILURE(r.Start(0));
  EXPECT_EQ(pin.out, r.Pin() + "\n");
  auto info = json::parse(*vq::testing::ReadFile(r.Dir() + "/relay.json"));
  EXPECT_EQ(info["relay_url"], r.URL());
  EXPECT_EQ(info["admin_url"], r.AdminURL());
  // No token ever reaches the log.
  auto d = Dialer(r);
  auto inv1 = Register(r, *d, alice);
  auto inv2 = Register(r, *d, alice);
  StandInHost h1(inv1), h2(inv2);
  for (auto* h : {&h1, &h2}) {
    ASSERT_EQ(h->Claim().status, 200);
    ASSERT_EQ(h->Start(1).status, 200);
    ASSERT_EQ(h->OpenEvents().status, 200);
    ASSERT_TRUE(h->WaitEvent("ready", 1, 5s));
  }
  auto peers = r.Cli({"peers"});
  EXPECT_NE(peers.out.find(inv1.PeerID + "\talice\tactive"), std::string::npos) << peers.out;

  // revoke: the host's stream closes without "end" and its return is refused.
  auto rv = r.Cli({"revoke", inv1.PeerID});
  ASSERT_EQ(rv.exit_code, 0) << rv.err;
  ASSERT_TRUE(h1.WaitStreamsEnded(1, 5s));
  EXPECT_EQ(h1.Count("end"), 0);
  EXPECT_EQ(h1.OpenEvents().code, "peer_revoked");

  // end-all: every other session ends, its host told it may start again.
  auto ea = r.Cli({"end-all"});
  ASSERT_EQ(ea.exit_code, 0) << ea.err;
  EXPECT_EQ(ea.out, "1 session(s) ended\n");
  std::string data;
  ASSERT_TRUE(h2.WaitEvent("end", 1, 5s, &data));
  EXPECT_EQ(json::parse(data)["reason"], "server_shutdown");
  EXPECT_EQ(h2.Start(2).status, 200);
  ASSERT_EQ(h2.OpenEvents().status, 200);
  ASSERT_TRUE(h2.WaitEvent("ready", 2, 5s));

  auto audit = r.Cli({"audit"});
  EXPECT_NE(audit.out.find("event=revoked peer=" + inv1.PeerID + " by=admin"), std::string::npos)
      << audit.out;
  EXPECT_NE(audit.out.find("event=claimed peer=" + inv1.PeerID + " by=host from=127.0.0.1"),
            std::string::npos)
      << audit.out;

  // SIGTERM drains: the stream closes without "end", relay.json goes.
  EXPECT_EQ(r.Signal(SIGTERM), 0);
  ASSERT_TRUE(h2.WaitStreamsEnded(2, 5s));
  EXPECT_EQ(h2.Count("end"), 1);  // the end-all's
  EXPECT_FALSE(std::filesystem::exists(r.Dir() + "/relay.json"));
  std::string log = r.Proc().Stderr();
  EXPECT_NE(log.find("event=stream_opened"), std::string::npos);
  for (const auto& secret : {alice, h1.HostToken(), h2.HostToken(), inv1.ClaimToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a token in the log";
  }

  // A relay started again takes the host back with its session.
  ASSERT_NO_FATAL_FAILURE(r.Start(r.Port()));
  ASSERT_EQ(h2.OpenEvents().status, 200);
  EXPECT_TRUE(h2.WaitEvent("ready", 3, 5s));
}

// What one worker got acknowledged before the relay died.
struct Acked {
  proto::Invitation inv;
  std::string host_token;
  bool claimed = false;
  std::string session_id;  // started
  bool revoked = false;
};

TEST(VqRelay, ASigkilledRelayLosesNothingItAcknowledged) {
  vq::testing::TempDir dir("vq-relay-kill-");
  RelayProcess r(dir.Join("state"));
  std::string alice = r.AddOperator("alice");
  std::mt19937 rng(std::random_device{}());
  int port = 0;
  std::size_t checked_sessions = 0, acked_claims = 0, acked_revocations = 0;
  constexpr int kKills = 200;
  // A session acknowledged before the last kill, which the relay started after it
  // takes back.
  std::optional<Acked> to_adopt;
  for (int round = 0;; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(r.Start(port));
    port = r.Port();
    if (to_adopt) {
      StandInHost h(to_adopt->inv);
      h.Adopt(to_adopt->host_token, to_adopt->session_id);
      ASSERT_EQ(h.OpenEvents().status, 200);
      EXPECT_TRUE(h.WaitEvent("ready", 1, 5s));
      ++checked_sessions;
      to_adopt.reset();
    }
    if (round == kKills) break;
    auto d = Dialer(r);
    Mutex mu;
    std::vector<Acked> acked;
    // Acknowledged claims, starts and revocations of this round.
    std::atomic<int> acks{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          int status = 0;
          Acked a;
          a.inv = Register(r, *d, alice, &status);
          if (status != 200) return;
          StandInHost h(a.inv);
          a.host_token = h.HostToken();
          std::size_t at;
          {
            MutexLock lk(mu);
            acked.push_back(a);
            at = acked.size() - 1;
          }
          if (h.Claim().status != 200) return;
          {
            MutexLock lk(mu);
            acked[at].claimed = true;
          }
          ++acks;
          if (h.Start(1).status != 200) return;
          {
            MutexLock lk(mu);
            acked[at].session_id = h.SessionID();
          }
          ++acks;
          // Half the workers revoke their first peer: a short round still
          // meets revocations.
          if ((i + w) % 2 == 0) {
            auto rv = relay::testing::Request(*d, r.URL(), "POST", "/v1/operator/revoke",
                                              json{{"peer_id", a.inv.PeerID}}.dump(), alice);
            if (rv.status != 200) return;
            {
              MutexLock lk(mu);
              acked[at].revoked = true;
            }
            ++acks;
          }
        }
      });
    }
    // The kill comes at a random moment of the work, counted in the work done rather
    // than in time, so that a slow machine meets as many claims and revocations: short
    // rounds, many kills.
    const int target = 1 + static_cast<int>(rng() % 14);
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (acks < target && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(1ms);
    }
    const bool among_work = acks >= target;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    r.Proc().Kill(SIGKILL);
    ASSERT_TRUE(r.Proc().Wait(10s));
    stop = true;
    for (auto& t : workers) t.join();
    ASSERT_TRUE(among_work) << "the relay acknowledged too little in 30 s";

    std::set<std::string> revoked_in_store;
    {
      auto st = relay::store::OpenSQLite(r.Dir() + "/relay.db");
      ASSERT_TRUE(st) << st.error().message();
      for (const auto& a : acked) {
        auto p = (*st)->GetPeer(a.inv.PeerID);
        ASSERT_TRUE(p && *p) << "registration of " << a.inv.PeerID << " lost";
        if ((*p)->revoked) revoked_in_store.insert(a.inv.PeerID);
        acked_claims += a.claimed;
        acked_revocations += a.revoked;
        if (a.claimed) {
          EXPECT_EQ((*p)->host_digest, relay::TokenDigest(a.host_token)) << "claim lost";
        }
        // A revocation asked for and not yet answered may have been done.
        if (!a.session_id.empty() && !(*p)->revoked) {
          EXPECT_TRUE((*p)->session_active) << "session start lost";
          EXPECT_EQ((*p)->session_id, a.session_id);
        }
        if (a.revoked) {
          EXPECT_TRUE((*p)->revoked) << "revocation lost";
        }
      }
    }
    // The next round's relay takes back a host whose session this one acknowledged.
    for (const auto& a : acked) {
      if (a.session_id.empty() || a.revoked || revoked_in_store.count(a.inv.PeerID) != 0) continue;
      to_adopt = a;
      break;
    }
  }
  r.Proc().Kill(SIGKILL);
  ASSERT_TRUE(r.Proc().Wait(10s));
  // The kills fell among real work.
  EXPECT_GT(checked_sessions, 10u);
  EXPECT_GT(acked_claims, 100u);
  EXPECT_GT(acked_revocations, 20u);
  std::printf("acknowledged before the kills: %zu claims, %zu revocations\n", acked_claims,
              acked_revocations);
}

}  // namespace
}  // namespace vq::relaycmd
