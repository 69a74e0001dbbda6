// The Store's behaviour, the same on every engine: each test runs on SQLite and on
// PostgreSQL (skipped where PostgreSQL is not installed).
#include "internal/relay/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/relay/store/schema.h"
#include "testing/relayserver/store_engines.h"
#include "testing/relayserver/store_records.h"

namespace vq::relay::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A bound on waiting for a feed, never reached when it works.
constexpr auto kFeedBound = std::chrono::seconds(30);

template <typename E>
using StoreTest = EngineTest<E>;
TYPED_TEST_SUITE(StoreTest, Engines, EngineNames);

TYPED_TEST(StoreTest, Operators) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  auto wang = st->AddOperator("wang", "digest-wang", false);
  ASSERT_TRUE(wang) << wang.error().message();
  auto li = st->AddOperator("li", "digest-li", true);
  ASSERT_TRUE(li) << li.error().message();
  EXPECT_EQ(wang->name, "wang");
  EXPECT_FALSE(wang->admin);
  EXPECT_TRUE(li->admin);
  EXPECT_NE(wang->id, li->id);
  EXPECT_GT(wang->created_at.time_since_epoch().count(), 0);

  auto dup = st->AddOperator("wang", "digest-other", true);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrExists)) << dup.error().message();

  auto found = st->OperatorByTokenDigest("digest-li");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, li->id);
  EXPECT_EQ((*found)->name, "li");
  EXPECT_TRUE((*found)->admin);
  EXPECT_EQ((*found)->created_at, li->created_at);
  auto none = st->OperatorByTokenDigest("digest-nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto list = st->ListOperators();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "wang");
  EXPECT_EQ((*list)[1].name, "li");

  Status gone = st->RemoveOperator("zhao");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::not_found);

  ASSERT_TRUE(st->RemoveOperator("li"));
  auto after = st->OperatorByTokenDigest("digest-li");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  // The removed operator's peers keep its id: a new operator must never get it.
  auto zhao = st->AddOperator("zhao", "digest-zhao", false);
  ASSERT_TRUE(zhao);
  EXPECT_GT(zhao->id, li->id);
  // A removed name can be used again.
  auto li2 = st->AddOperator("li", "digest-li-2", false);
  ASSERT_TRUE(li2) << li2.error().message();
  EXPECT_GT(li2->id, zhao->id);
}

TYPED_TEST(StoreTest, PeersKeepEveryField) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  Peer full = NewPeer("peer-full", 7);
  full.host_digest = "host-digest";
  full.claimed_from = "192.0.2.10:5000";
  full.revoked = true;
  full.last_seq = 4;
  full.session_active = true;
  full.session_id = "sess-4";
  full.session_seq = 4;
  full.ticket_cipher = "cipher-text";
  // Kept to the whole second, down.
  full.session_expires_at = At(1'800'000'123) + std::chrono::milliseconds(900);
  ASSERT_TRUE(st->AddPeer(full));
  ASSERT_TRUE(st->AddPeer(NewPeer("peer-b", 7)));
  ASSERT_TRUE(st->AddPeer(NewPeer("peer-a", 8)));
  // Ids come from hosts: they are data, whatever they hold.
  const std::string hostile = "x'); DROP TABLE peers; --\xe7\x8e\x8b";
  Peer odd = NewPeer(hostile, 8);
  odd.claimed_from = hostile;
  ASSERT_TRUE(st->AddPeer(odd));
  auto got_odd = st->GetPeer(hostile);
  ASSERT_TRUE(got_odd && got_odd->has_value());
  EXPECT_EQ((*got_odd)->peer_id, hostile);
  EXPECT_EQ((*got_odd)->claimed_from, hostile);
  auto not_odd = st->GetPeer(hostile.substr(0, hostile.size() - 3));
  ASSERT_TRUE(not_odd);
  EXPECT_FALSE(not_odd->has_value());
  auto got = st->GetPeer("peer-full");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  const Peer& p = **got;
  EXPECT_EQ(p.peer_id, full.peer_id);
  EXPECT_EQ(p.operator_id, full.operator_id);
  EXPECT_EQ(p.claim_digest, full.claim_digest);
  EXPECT_EQ(p.invite_expires_at, full.invite_expires_at);
  EXPECT_EQ(p.host_digest, full.host_digest);
  EXPECT_EQ(p.claimed_from, full.claimed_from);
  EXPECT_EQ(p.revoked, full.revoked);
  EXPECT_EQ(p.last_seq, full.last_seq);
  EXPECT_EQ(p.session_active, full.session_active);
  EXPECT_EQ(p.session_id, full.session_id);
  EXPECT_EQ(p.session_seq, full.session_seq);
  EXPECT_EQ(p.ticket_cipher, full.ticket_cipher);
  EXPECT_EQ(p.session_expires_at, At(1'800'000'123));

  auto unknown = st->GetPeer("peer-none");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  Status dup = st->AddPeer(NewPeer("peer-b", 8));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrExists)) << dup.error().message();
  auto kept = st->GetPeer("peer-b");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->operator_id, 7);

  auto all = st->ListPeers(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_THAT(PeerIds(*all), ElementsAre("peer-a", "peer-b", "peer-full", hostile));
  auto of7 = st->ListPeers(7);
  ASSERT_TRUE(of7);
  EXPECT_THAT(PeerIds(*of7), ElementsAre("peer-b", "peer-full"));
  auto of8 = st->ListPeers(8);
  ASSERT_TRUE(of8);
  EXPECT_THAT(PeerIds(*of8), ElementsAre("peer-a", hostile));
  auto of9 = st->ListPeers(9);
  ASSERT_TRUE(of9);
  EXPECT_TRUE(of9->empty());

  // A NUL byte is kept where the engine can keep it, and refused where it cannot:
  // never cut short, which would store (or find) another peer.
  static constexpr char kWithNul[] = "nul\0after";
  const std::string with_nul(kWithNul, sizeof kWithNul - 1);
  Status nul_added = st->AddPeer(NewPeer(with_nul, 8));
  auto nul_got = st->GetPeer(with_nul);
  auto cut = st->GetPeer("nul");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->has_value());
  if constexpr (TypeParam::kKeepsNul) {
    ASSERT_TRUE(nul_added) << nul_added.error().message();
    ASSERT_TRUE(nul_got && nul_got->has_value());
    EXPECT_EQ((*nul_got)->peer_id, with_nul);
  } else {
    EXPECT_FALSE(nul_added);
    EXPECT_FALSE(nul_got);
    // Nor does a key with a NUL find the row its first part names.
    ASSERT_TRUE(st->AddPeer(NewPeer("nul", 8)));
    auto claim = st->ClaimPeer(with_nul, "h", "a");
    EXPECT_FALSE(claim && *claim);
    auto nul_peer = st->GetPeer("nul");
    ASSERT_TRUE(nul_peer && nul_peer->has_value());
    EXPECT_EQ((*nul_peer)->host_digest, "");
  }
}

// One peer through its life; each step is a conditional write and whether it applied.
TYPED_TEST(StoreTest, ConditionalWritesApplyOnlyWhileTheirConditionHolds) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->AddPeer(NewPeer("p", 1)));
  ASSERT_TRUE(st->AddPeer(NewPeer("q", 1)));
  const WallTime exp = At(1'800'000'000);
  struct Step {
    const char* name;
    std::function<Result<bool>()> write;
    bool applied;
  };
  const Step steps[] = {
      {"claim of an unknown peer", [&] { return st->ClaimPeer("x", "h", "a"); }, false},
      {"start before the claim", [&] { return st->StartSession("p", "s0", 1, "c", exp); }, true},
      {"claim", [&] { return st->ClaimPeer("p", "host-1", "192.0.2.1"); }, true},
      {"second claim", [&] { return st->ClaimPeer("p", "host-2", "192.0.2.2"); }, false},
      {"start with the same seq", [&] { return st->StartSession("p", "s1", 1, "c", exp); }, false},
      {"start with a lower seq", [&] { return st->StartSession("p", "s1", 0, "c", exp); }, false},
      {"start", [&] { return st->StartSession("p", "s3", 3, "c3", exp); }, true},
      {"start of an unknown peer", [&] { return st->StartSession("x", "s", 9, "c", exp); }, false},
      {"end of another session", [&] { return st->EndSession("p", "s0"); }, false},
      {"end", [&] { return st->EndSession("p", "s3"); }, true},
      {"second end", [&] { return st->EndSession("p", "s3"); }, false},
      {"start after the end", [&] { return st->StartSession("p", "s4", 4, "c4", exp); }, true},
      {"revoke", [&] { return st->RevokePeer("p"); }, true},
      {"end after the revocation", [&] { return st->EndSession("p", "s4"); }, false},
      {"second revoke", [&] { return st->RevokePeer("p"); }, false},
      {"revoke of an unknown peer", [&] { return st->RevokePeer("x"); }, false},
      {"start of a revoked peer", [&] { return st->StartSession("p", "s5", 5, "c", exp); }, false},
      {"claim of a revoked peer", [&] { return st->ClaimPeer("q", "h", "a"); }, true},
  };
  for (const Step& s : steps) {
    auto r = s.write();
    ASSERT_TRUE(r) << s.name << ": " << r.error().message();
    EXPECT_EQ(*r, s.applied) << s.name;
  }
  auto p = st->GetPeer("p");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->host_digest, "host-1");
  EXPECT_EQ((*p)->claimed_from, "192.0.2.1");
  EXPECT_TRUE((*p)->revoked);
  EXPECT_FALSE((*p)->session_active);
  EXPECT_EQ((*p)->session_id, "s4");
  EXPECT_EQ((*p)->session_seq, 4);
  EXPECT_EQ((*p)->last_seq, 4);
  EXPECT_EQ((*p)->ticket_cipher, "c4");
  EXPECT_EQ((*p)->session_expires_at, exp);

  ASSERT_TRUE(st->RevokePeer("q"));
  auto claim = st->ClaimPeer("q", "h2", "a2");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(*claim) << "a revoked peer is claimed";

  auto empty_digest = st->ClaimPeer("p", "", "a");
  EXPECT_FALSE(empty_digest);
}

TYPED_TEST(StoreTest, EndAllSessionsEndsTheActiveOnesOnly) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  const WallTime exp = At(1'800'000'000);
  for (const char* id : {"c", "a", "b", "idle", "ended"}) ASSERT_TRUE(st->AddPeer(NewPeer(id, 1)));
  for (const char* id : {"c", "a", "b", "ended"}) {
    auto r = st->StartSession(id, std::string("s-") + id, 1, "c", exp);
    ASSERT_TRUE(r && *r);
  }
  auto e = st->EndSession("ended", "s-ended");
  ASSERT_TRUE(e && *e);

  auto ended = st->EndAllSessions();
  ASSERT_TRUE(ended);
  EXPECT_THAT(*ended, ElementsAre("a", "b", "c"));
  for (const char* id : {"a", "b", "c"}) {
    auto p = st->GetPeer(id);
    ASSERT_TRUE(p && p->has_value());
    EXPECT_FALSE((*p)->session_active) << id;
    EXPECT_EQ((*p)->session_id, std::string("s-") + id) << "the last session is kept";
  }
  auto again = st->EndAllSessions();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// Every way a session ends records why, for whichever node tells its host; a
// refused end leaves the reason of the end that won.
TYPED_TEST(StoreTest, AnEndRecordsItsReason) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  const WallTime exp = At(1'800'000'000);
  for (const char* id : {"by-operator", "by-host", "all-1", "all-2", "idle"}) {
    ASSERT_TRUE(st->AddPeer(NewPeer(id, 1)));
  }
  for (const char* id : {"by-operator", "by-host", "all-1", "all-2"}) {
    auto r = st->StartSession(id, std::string("s-") + id, 1, "c", exp);
    ASSERT_TRUE(r && *r);
  }
  auto op = st->EndSession("by-operator", "s-by-operator", "stopped_by_operator");
  ASSERT_TRUE(op && *op);
  auto late = st->EndSession("by-operator", "s-by-operator", "expired");
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  auto host = st->EndSession("by-host", "s-by-host", "");
  ASSERT_TRUE(host && *host);
  auto all = st->EndAllSessions("server_shutdown");
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre("all-1", "all-2"));

  struct Want {
    const char* peer;
    const char* reason;
  } wants[] = {
      {"by-operator", "stopped_by_operator"}, {"by-host", ""}, {"all-1", "server_shutdown"},
      {"all-2", "server_shutdown"},           {"idle", ""},
  };
  for (const auto& w : wants) {
    auto p = st->GetPeer(w.peer);
    ASSERT_TRUE(p && p->has_value()) << w.peer;
    EXPECT_FALSE((*p)->session_active) << w.peer;
    EXPECT_EQ((*p)->end_reason, w.reason) << w.peer;
  }
}

// Which node holds a peer's stream: set for the peer's current session only, and
// let go only by the stream that the row still names, so a stream closing late on
// one node never clears the record of the host's newer stream.
TYPED_TEST(StoreTest, AStreamsHolderIsLetGoOnlyByThatStream) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->AddPeer(NewPeer("p", 1)));
  auto started = st->StartSession("p", "s1", 1, "c", At(1'800'000'000));
  ASSERT_TRUE(started && *started);
  auto holder = [&] {
    auto p = st->GetPeer("p");
    EXPECT_TRUE(p && p->has_value());
    if (!p || !*p) return std::string("?");
    return (*p)->stream_node + "/" + std::to_string((*p)->stream_serial);
  };

  auto other = st->HoldStream("p", "s0", "node-a", 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "held for a session that is not the peer's";
  EXPECT_EQ(holder(), "/0");

  auto hold = [&](const char* node, std::int64_t serial) -> Status {
    auto r = st->HoldStream("p", "s1", node, serial);
    if (!r) return r.error();
    if (!*r) return Error("refused");
    return Ok();
  };
  struct Step {
    const char* name;
    std::function<Status()> step;
    const char* holder;
  } steps[] = {
      {"a stream on node a", [&] { return hold("node-a", 7); }, "node-a/7"},
      {"node a's older stream closes", [&] { return st->ReleaseStream("p", "node-a", 6); },
       "node-a/7"},
      {"a stream of the same serial on node b closes",
       [&] { return st->ReleaseStream("p", "node-b", 7); }, "node-a/7"},
      {"the host moved to node b", [&] { return hold("node-b", 2); }, "node-b/2"},
      {"node a's stream closes after", [&] { return st->ReleaseStream("p", "node-a", 7); },
       "node-b/2"},
      {"node b's stream closes", [&] { return st->ReleaseStream("p", "node-b", 2); }, "/0"},
      {"and again", [&] { return st->ReleaseStream("p", "node-b", 2); }, "/0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Status done = s.step();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(holder(), s.holder);
  }
}

// A node's heartbeat: one row per node, renewed in place to the millisecond; nodes
// long gone are forgotten with a later beat, never the beating node itself.
TYPED_TEST(StoreTest, HeartbeatsKeepOneRowPerNodeAndForgetTheLongGone) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  const WallTime t0 = WallTime(std::chrono::milliseconds(1'800'000'000'123));
  const WallTime long_ago = t0 - std::chrono::hours(48);
  ASSERT_TRUE(st->NodeHeartbeat("node-old", long_ago, long_ago - std::chrono::hours(24)));
  ASSERT_TRUE(st->NodeHeartbeat("node-b", t0, long_ago));
  ASSERT_TRUE(st->NodeHeartbeat("node-a", t0, long_ago));
  auto beats = [&] {
    std::vector<std::string> out;
    auto nodes = st->ListNodes();
    EXPECT_TRUE(nodes) << nodes.error().message();
    if (!nodes) return out;
    for (const auto& n : *nodes) {
      out.push_back(
          n.node_id + "@" +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(n.alive_until - t0).count()));
    }
    return out;
  };
  EXPECT_THAT(beats(), ElementsAre("node-a@0", "node-b@0", "node-old@-172800000"));

  // node-a renews; what is older than a day before t0 goes, node-a's own row not.
  ASSERT_TRUE(st->NodeHeartbeat("node-a", t0 + std::chrono::milliseconds(1500),
                                t0 - std::chrono::hours(24)));
  EXPECT_THAT(beats(), ElementsAre("node-a@1500", "node-b@0"));
  // A node whose own row is older than the cut-off (paused for days) is renewed, not
  // dropped.
  ASSERT_TRUE(st->NodeHeartbeat("node-b", t0 + std::chrono::hours(72), t0 + std::chrono::hours(1)));
  EXPECT_THAT(beats(), ElementsAre("node-b@259200000"));
}

// Requests racing on one peer, half of them through a second store on the same
// database (another relay of a fleet, or the relay's own command beside it):
// exactly one of them wins, round after round.
TYPED_TEST(StoreTest, RacingConditionalWritesHaveOneWinner) {
  auto a = this->Open();
  auto b = this->Open();
  ASSERT_TRUE(a && b);
  const WallTime exp = At(1'800'000'000);
  struct Race {
    const char* name;
    // Through a store, by the peer and the racer's number.
    std::function<Result<bool>(Store&, const std::string&, int)> write;
    // What the winner left in the row, and what racer i would leave; none where
    // every racer writes the same.
    std::function<std::string(const Peer&)> kept;
    std::function<std::string(int)> mark;
  };
  auto n = [](const char* prefix) {
    return [prefix](int i) { return prefix + std::to_string(i); };
  };
  const Race races[] = {
      {"claim",
       [&](Store& st, const std::string& p, int i) {
         return st.ClaimPeer(p, n("host-")(i), "192.0.2.1");
       },
       [](const Peer& p) { return p.host_digest; }, n("host-")},
      {"start",
       [&](Store& st, const std::string& p, int i) {
         return st.StartSession(p, n("s-")(i), 1, "c", exp);
       },
       [](const Peer& p) { return p.session_id; }, n("s-")},
      {"end",
       [](Store& st, const std::string& p, int) { return st.EndSession(p, "s-only"); },
       {},
       {}},
      {"revoke", [](Store& st, const std::string& p, int) { return st.RevokePeer(p); }, {}, {}},
  };
  constexpr int kRacers = 16;
  constexpr int kRounds = 10;
  for (const Race& race : races) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(race.name) + " round " + std::to_string(round));
      std::string id = std::string("race-") + race.name + "-" + std::to_string(round);
      ASSERT_TRUE(a->AddPeer(NewPeer(id, 1)));
      if (std::string(race.name) == "end") {
        auto s = a->StartSession(id, "s-only", 1, "c", exp);
        ASSERT_TRUE(s && *s);
      }
      std::atomic<int> ready{0};
      std::atomic<int> wins{0};
      std::atomic<int> winner{-1};
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kRacers; ++i) {
        threads.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < kRacers) std::this_thread::yield();
          auto r = race.write(i % 2 == 0 ? *a : *b, id, i);
          if (!r) {
            failures.fetch_add(1);
          } else if (*r) {
            wins.fetch_add(1);
            winner.store(i);
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(failures.load(), 0);
      EXPECT_EQ(wins.load(), 1);
      if (race.kept) {
        auto row = b->GetPeer(id);
        ASSERT_TRUE(row && row->has_value());
        EXPECT_EQ(race.kept(**row), race.mark(winner.load()));
      }
    }
  }
}

TYPED_TEST(StoreTest, AuditTrailNewestEntriesOldestFirst) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  for (int i = 0; i < 10; ++i) {
    AuditEntry e;
    e.at = At(1'700'000'000 + i);
    e.event = i % 2 == 0 ? "claimed" : "dialled";
    e.peer_id = i % 3 == 0 ? "p0" : "p1";
    e.actor = "wang";
    e.address = "192.0.2.7";
    e.detail = "entry " + std::to_string(i);
    ASSERT_TRUE(st->AppendAudit(e));
  }
  auto details = [](const std::vector<AuditEntry>& v) {
    std::vector<std::string> out;
    for (const AuditEntry& e : v) out.push_back(e.detail);
    return out;
  };
  auto last3 = st->ListAudit(3);
  ASSERT_TRUE(last3);
  EXPECT_THAT(details(*last3), ElementsAre("entry 7", "entry 8", "entry 9"));
  auto all = st->ListAudit(100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 10u);
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i].id, (*all)[i - 1].id);
  const AuditEntry& e9 = all->back();
  EXPECT_EQ(e9.at, At(1'700'000'009));
  EXPECT_EQ(e9.event, "dialled");
  EXPECT_EQ(e9.peer_id, "p0");
  EXPECT_EQ(e9.actor, "wang");
  EXPECT_EQ(e9.address, "192.0.2.7");

  auto p0 = st->ListAudit(3, "p0");
  ASSERT_TRUE(p0);
  EXPECT_THAT(details(*p0), ElementsAre("entry 3", "entry 6", "entry 9"));
  auto p0_last2 = st->ListAudit(2, "p0");
  ASSERT_TRUE(p0_last2);
  EXPECT_THAT(details(*p0_last2), ElementsAre("entry 6", "entry 9"));
  auto none = st->ListAudit(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto huge = st->ListAudit(static_cast<std::size_t>(-1), "p1");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size(), 6u);
}

TYPED_TEST(StoreTest, ReopenKeepsEverything) {
  const WallTime exp = At(1'800'000'000);
  std::int64_t op_id = 0;
  {
    auto st = this->Open();
    ASSERT_TRUE(st);
    auto op = st->AddOperator("wang", "digest-wang", true);
    ASSERT_TRUE(op);
    op_id = op->id;
    ASSERT_TRUE(st->AddPeer(NewPeer("claimed", op_id)));
    ASSERT_TRUE(st->AddPeer(NewPeer("active", op_id)));
    ASSERT_TRUE(st->AddPeer(NewPeer("revoked", op_id)));
    ASSERT_TRUE(*st->ClaimPeer("claimed", "h1", "192.0.2.1"));
    ASSERT_TRUE(*st->StartSession("active", "s1", 2, "cipher", exp));
    ASSERT_TRUE(*st->RevokePeer("revoked"));
    AuditEntry e;
    e.event = "registered";
    e.detail = "kept";
    ASSERT_TRUE(st->AppendAudit(e));
  }
  auto st = this->Open();
  ASSERT_TRUE(st);
  auto op = st->OperatorByTokenDigest("digest-wang");
  ASSERT_TRUE(op && op->has_value());
  EXPECT_EQ((*op)->id, op_id);
  EXPECT_TRUE((*op)->admin);
  auto claimed = st->GetPeer("claimed");
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ((*claimed)->host_digest, "h1");
  auto active = st->GetPeer("active");
  ASSERT_TRUE(active && active->has_value());
  EXPECT_TRUE((*active)->session_active);
  EXPECT_EQ((*active)->last_seq, 2);
  EXPECT_EQ((*active)->ticket_cipher, "cipher");
  auto revoked = st->GetPeer("revoked");
  ASSERT_TRUE(revoked && revoked->has_value());
  EXPECT_TRUE((*revoked)->revoked);
  auto audit = st->ListAudit(10);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->front().detail, "kept");
  // The ids go on after a restart.
  auto op2 = st->AddOperator("li", "digest-li", false);
  ASSERT_TRUE(op2);
  EXPECT_GT(op2->id, op_id);
}

// Two stores on one database (the relay's own commands beside the relay, or two
// relays of a fleet), each written from several threads, wait for each other rather
// than fail, and their audit entries never share an id.
TYPED_TEST(StoreTest, TwoStoresOnOneDatabaseFromManyThreads) {
  auto a = this->Open();
  auto b = this->Open();
  ASSERT_TRUE(a && b);
  // More threads on each store than it keeps connections, so that calls also wait
  // for one to come back.
  constexpr int kThreads = 24;
  constexpr int kPerThread = 15;
  const WallTime exp = At(1'800'000'000);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& st = t % 2 == 0 ? *a : *b;
      auto fail = [&](const std::string& what) {
        if (failures.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> lock(mu);
          first_failure = what;
        }
      };
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (Status s = st.AddPeer(NewPeer(id, t)); !s) fail(s.error().message());
        if (auto r = st.ClaimPeer(id, "h-" + id, "a"); !r || !*r) fail("claim " + id);
        if (auto r = st.StartSession(id, "s-" + id, 1, "c", exp); !r || !*r) fail("start " + id);
        AuditEntry e;
        e.event = "claimed";
        e.peer_id = id;
        if (Status s = st.AppendAudit(e); !s) fail(s.error().message());
        if (auto r = st.GetPeer(id); !r || !r->has_value()) fail("get " + id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto peers = b->ListPeers(std::nullopt);
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), static_cast<std::size_t>(kThreads * kPerThread));
  auto audit = a->ListAudit(100000);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::int64_t> ids;
  for (const AuditEntry& e : *audit) ids.insert(e.id);
  EXPECT_EQ(ids.size(), audit->size()) << "two entries share an id";
}

TYPED_TEST(StoreTest, SchemaIsVersionedAndANewerOneRefused) {
  const auto newest = static_cast<std::int64_t>(migrations().back().version);
  const auto applied = static_cast<std::int64_t>(migrations().size());
  ASSERT_TRUE(this->Open());
  EXPECT_EQ(this->engine_.Int("SELECT MAX(version) FROM schema_version"), newest);
  // Opening again migrates nothing twice.
  ASSERT_TRUE(this->Open());
  EXPECT_EQ(this->engine_.Int("SELECT COUNT(*) FROM schema_version"), applied);

  this->engine_.Exec("INSERT INTO schema_version (version, applied_at) VALUES (99, 0)");
  auto newer = this->engine_.Open();
  ASSERT_FALSE(newer);
  EXPECT_THAT(newer.error().message(), HasSubstr("schema version 99 is newer"));
  EXPECT_THAT(newer.error().message(), HasSubstr(this->engine_.Where()));
  EXPECT_EQ(this->engine_.Int("SELECT MAX(version) FROM schema_version"), 99) << "left as it was";
}

// A database the first release made, with a session running, is brought forward
// with its rows as they were.
TYPED_TEST(StoreTest, TheFirstReleasesDatabaseIsMigratedWithItsRows) {
  const Migration& first = migrations().front();
  ASSERT_EQ(first.version, 1);
  this->engine_.Exec(std::string(kSchemaVersionTable));
  this->engine_.Exec(std::string(first.sql));
  if constexpr (std::is_same_v<TypeParam, PostgresEngine>) {
    this->engine_.Exec(std::string(first.postgres_only));
  }
  this->engine_.Exec("INSERT INTO schema_version (version, applied_at) VALUES (1, 0)");
  this->engine_.Exec(
      "INSERT INTO peers (peer_id, operator_id, claim_digest, invite_expires_at, host_digest, "
      "claimed_from, revoked, last_seq, session_active, session_id, session_seq, ticket_cipher, "
      "session_expires_at) VALUES ('old', 1, 'cd', 1900000000, 'hd', 'addr', FALSE, 3, TRUE, "
      "'s-old', 3, 'cipher', 1800000000)");

  auto st = this->Open();
  ASSERT_TRUE(st);
  auto p = st->GetPeer("old");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_TRUE((*p)->session_active);
  EXPECT_EQ((*p)->session_id, "s-old");
  EXPECT_EQ((*p)->last_seq, 3);
  EXPECT_EQ((*p)->ticket_cipher, "cipher");
  EXPECT_EQ((*p)->end_reason, "");
  EXPECT_EQ((*p)->stream_node, "");
  // And the new columns work on the old row.
  auto held = st->HoldStream("old", "s-old", "node-a", 1);
  ASSERT_TRUE(held && *held);
  auto ended = st->EndSession("old", "s-old", "stopped_by_operator");
  ASSERT_TRUE(ended && *ended);
  p = st->GetPeer("old");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->end_reason, "stopped_by_operator");
  EXPECT_EQ((*p)->stream_node, "node-a");
}

// A migration that fails leaves the file as it found it, for a later relay to try
// again.
TYPED_TEST(StoreTest, AFailedMigrationChangesNothing) {
  this->engine_.Exec(
      "CREATE TABLE schema_version (version BIGINT NOT NULL PRIMARY KEY, applied_at BIGINT "
      "NOT NULL); CREATE TABLE peers (left_behind TEXT)");
  auto st = this->engine_.Open();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("migrate to schema version 1"));
  EXPECT_EQ(this->engine_.Int("SELECT COUNT(*) FROM schema_version"), 0);
  EXPECT_EQ(this->engine_.Int(TypeParam::CountTables("'id_sequences', 'operators', 'audit'")), 0);
}

// An end or a revocation through one store wakes another store's feed, which names
// the peer (or says `all` where the engine cannot tell which).
TYPED_TEST(StoreTest, EndsAndRevocationsWakeAnotherStoresFeed) {
  auto a = this->Open();
  auto b = this->Open();
  ASSERT_TRUE(a && b);
  const WallTime exp = At(1'800'000'000);
  for (const char* id : {"ended", "revoked", "all"}) {
    ASSERT_TRUE(b->AddPeer(NewPeer(id, 1)));
    auto s = b->StartSession(id, std::string("s-") + id, 1, "c", exp);
    ASSERT_TRUE(s && *s);
  }
  auto feed = a->WatchPeers();
  ASSERT_TRUE(feed) << feed.error().message();
  auto quiet = (*feed)->Wait(Clock::now());
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->empty());

  struct Change {
    const char* peer;
    std::function<bool()> make;
  };
  const Change changes[] = {
      {"ended", [&] { return b->EndSession("ended", "s-ended").value_or(false); }},
      {"revoked", [&] { return b->RevokePeer("revoked").value_or(false); }},
      {"all",
       [&] {
         auto ended = b->EndAllSessions();
         return ended && *ended == std::vector<std::string>{"all"};
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.peer);
    ASSERT_TRUE(c.make());
    const auto deadline = Clock::now() + kFeedBound;
    bool told = false;
    while (!told && Clock::now() < deadline) {
      auto ch = (*feed)->Wait(deadline);
      ASSERT_TRUE(ch) << ch.error().message();
      told = ch->all ||
             std::find(ch->peer_ids.begin(), ch->peer_ids.end(), c.peer) != ch->peer_ids.end();
    }
    EXPECT_TRUE(told) << "the feed never told of the change";
  }
}

// Nothing to report: a Wait ends at its deadline, or at once when interrupted from
// another thread.
TYPED_TEST(StoreTest, AFeedWaitEndsAtItsDeadlineOrWhenInterrupted) {
  auto st = this->Open();
  ASSERT_TRUE(st);
  auto feed = st->WatchPeers();
  ASSERT_TRUE(feed) << feed.error().message();
  auto now = (*feed)->Wait(Clock::now());
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->empty());

  auto waiting = std::async(std::launch::async,
                            [&] { return (*feed)->Wait(Clock::now() + std::chrono::hours(1)); });
  (*feed)->Interrupt();
  ASSERT_EQ(waiting.wait_for(kFeedBound), std::future_status::ready) << "Interrupt did not end it";
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// Tables without our bookkeeping belong to another program: the store adds none of
// its own beside them.
TYPED_TEST(StoreTest, AnotherProgramsDatabaseIsRefused) {
  this->engine_.Exec("CREATE TABLE notes (body TEXT)");
  auto st = this->engine_.Open();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("another program"));
  EXPECT_THAT(st.error().message(), HasSubstr(this->engine_.Where()));
  EXPECT_EQ(this->engine_.Int(TypeParam::CountTables("'schema_version', 'peers'")), 0);
}

}  // namespace
}  // namespace vq::relay::store
