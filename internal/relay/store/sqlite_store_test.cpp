#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/store/store.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

WallTime At(std::int64_t unix_seconds) { return WallTime(std::chrono::seconds(unix_seconds)); }

Peer NewPeer(const std::string& id, std::int64_t operator_id) {
  Peer p;
  p.peer_id = id;
  p.operator_id = operator_id;
  p.claim_digest = "claim-digest-" + id;
  p.invite_expires_at = At(1'900'000'000);
  return p;
}

std::vector<std::string> PeerIds(const std::vector<Peer>& peers) {
  std::vector<std::string> ids;
  for (const Peer& p : peers) ids.push_back(p.peer_id);
  return ids;
}

// Runs SQL on the file directly, as another program (or an older relay) would.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of the first row of a query on the file directly.
std::int64_t RawInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t out = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    out = sqlite3_column_int64(stmt, 0);
  }
  EXPECT_NE(out, -1) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  ASSERT_TRUE(f.good()) << path;
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open() {
    auto st = OpenSQLite(path_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }

  testing::TempDir tmp_{"vq-relay-store-"};
  std::string path_ = tmp_.Join("relay.db");
};

TEST_F(SqliteStoreTest, Operators) {
  auto st = Open();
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

TEST_F(SqliteStoreTest, PeersKeepEveryField) {
  auto st = Open();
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
  static constexpr char kHostile[] = "x'); DROP TABLE peers; --\0\xe7\x8e\x8b";
  const std::string hostile(kHostile, sizeof kHostile - 1);
  Peer odd = NewPeer(hostile, 8);
  odd.claimed_from = hostile;
  ASSERT_TRUE(st->AddPeer(odd));
  auto got_odd = st->GetPeer(hostile);
  ASSERT_TRUE(got_odd && got_odd->has_value());
  EXPECT_EQ((*got_odd)->peer_id, hostile);
  EXPECT_EQ((*got_odd)->claimed_from, hostile);
  auto not_odd = st->GetPeer(hostile.substr(0, hostile.size() - 1));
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
}

// One peer through its life; each step is a conditional write and whether it applied.
TEST_F(SqliteStoreTest, ConditionalWritesApplyOnlyWhileTheirConditionHolds) {
  auto st = Open();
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

TEST_F(SqliteStoreTest, EndAllSessionsEndsTheActiveOnesOnly) {
  auto st = Open();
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

// Requests racing on one peer: exactly one of them wins.
TEST_F(SqliteStoreTest, RacingConditionalWritesHaveOneWinner) {
  auto st = Open();
  ASSERT_TRUE(st);
  const WallTime exp = At(1'800'000'000);
  struct Race {
    const char* name;
    // By the peer and the racer's number.
    std::function<Result<bool>(const std::string&, int)> write;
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
       [&](const std::string& p, int i) { return st->ClaimPeer(p, n("host-")(i), "192.0.2.1"); },
       [](const Peer& p) { return p.host_digest; }, n("host-")},
      {"start",
       [&](const std::string& p, int i) { return st->StartSession(p, n("s-")(i), 1, "c", exp); },
       [](const Peer& p) { return p.session_id; }, n("s-")},
      {"end", [&](const std::string& p, int) { return st->EndSession(p, "s-only"); }, {}, {}},
      {"revoke", [&](const std::string& p, int) { return st->RevokePeer(p); }, {}, {}},
  };
  constexpr int kRacers = 16;
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    std::string id = std::string("race-") + race.name;
    ASSERT_TRUE(st->AddPeer(NewPeer(id, 1)));
    if (std::string(race.name) == "end") {
      auto s = st->StartSession(id, "s-only", 1, "c", exp);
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
        auto r = race.write(id, i);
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
      auto row = st->GetPeer(id);
      ASSERT_TRUE(row && row->has_value());
      EXPECT_EQ(race.kept(**row), race.mark(winner.load()));
    }
  }
}

TEST_F(SqliteStoreTest, AuditTrailNewestEntriesOldestFirst) {
  auto st = Open();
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

TEST_F(SqliteStoreTest, ReopenKeepsEverything) {
  const WallTime exp = At(1'800'000'000);
  std::int64_t op_id = 0;
  {
    auto st = Open();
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
  auto st = Open();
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

// The relay's own commands open the file while the relay serves: two stores on one
// file, each written from several threads, wait for each other rather than fail.
TEST_F(SqliteStoreTest, TwoStoresOnOneFileFromManyThreads) {
  auto a = Open();
  auto b = Open();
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

// Another process in the middle of a write (the relay's own commands): reads go on
// and see what was committed; a write waits for the other to end.
TEST_F(SqliteStoreTest, ReadsGoOnWhileAnotherProcessWrites) {
  auto st = Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->AddPeer(NewPeer("before", 1)));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                other, "BEGIN IMMEDIATE; UPDATE peers SET revoked = TRUE WHERE peer_id = 'before'",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto read = st->GetPeer("before");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_FALSE((*read)->revoked) << "a write not committed yet is seen";

  Status added = Error("not run");
  std::thread writer([&] { added = st->AddPeer(NewPeer("after", 1)); });
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  sqlite3_close(other);
  EXPECT_TRUE(added) << added.error().message();
  auto both = st->ListPeers(std::nullopt);
  ASSERT_TRUE(both);
  EXPECT_THAT(PeerIds(*both), ElementsAre("after", "before"));
  auto revoked = st->GetPeer("before");
  ASSERT_TRUE(revoked && revoked->has_value());
  EXPECT_TRUE((*revoked)->revoked);
}

TEST_F(SqliteStoreTest, SchemaIsVersionedAndANewerOneRefused) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(RawInt(path_, "SELECT MAX(version) FROM schema_version"), 1);
  // Opening again migrates nothing twice.
  ASSERT_TRUE(Open());
  EXPECT_EQ(RawInt(path_, "SELECT COUNT(*) FROM schema_version"), 1);

  RawExec(path_, "INSERT INTO schema_version (version, applied_at) VALUES (99, 0)");
  auto newer = OpenSQLite(path_);
  ASSERT_FALSE(newer);
  EXPECT_THAT(newer.error().message(), HasSubstr("schema version 99 is newer"));
  EXPECT_THAT(newer.error().message(), HasSubstr(path_));
  EXPECT_EQ(RawInt(path_, "SELECT MAX(version) FROM schema_version"), 99) << "left as it was";
}

// A migration that fails leaves the file as it found it, for a later relay to try
// again.
TEST_F(SqliteStoreTest, AFailedMigrationChangesNothing) {
  RawExec(path_,
          "CREATE TABLE schema_version (version BIGINT NOT NULL PRIMARY KEY, applied_at BIGINT "
          "NOT NULL); CREATE TABLE peers (left_behind TEXT)");
  auto st = OpenSQLite(path_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("migrate to schema version 1"));
  EXPECT_EQ(RawInt(path_, "SELECT COUNT(*) FROM schema_version"), 0);
  EXPECT_EQ(RawInt(path_,
                   "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('id_sequences', "
                   "'operators', 'audit')"),
            0);
}

TEST_F(SqliteStoreTest, FilesThatAreNoRelayDatabaseAreRefused) {
  std::string random(8192, '\0');
  std::mt19937 gen(7);
  for (char& c : random) c = static_cast<char>(gen());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"text", [](const std::string& p) { WriteFile(p, std::string(600, 'x') + "\n"); },
       "not a database"},
      {"random bytes", [&](const std::string& p) { WriteFile(p, random); }, "not a database"},
      {"a header and garbage",
       [&](const std::string& p) { WriteFile(p, std::string("SQLite format 3", 16) + random); },
       "not a database"},
      {"another program's database",
       [](const std::string& p) { RawExec(p, "CREATE TABLE notes (body TEXT)"); },
       "another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp_.Join(std::string("case-") + c.name + ".db");
    c.make(path);
    auto st = OpenSQLite(path);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.says));
    EXPECT_THAT(st.error().message(), HasSubstr(path));
  }
}

// A file whose pages after the first were overwritten: the open or the first read
// of the damaged tables fails, as an error.
TEST_F(SqliteStoreTest, DamagedTablesGiveErrors) {
  {
    auto st = Open();
    ASSERT_TRUE(st);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(st->AddPeer(NewPeer("p" + std::to_string(i), 1)));
  }
  std::string content;
  {
    std::ifstream f(path_, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_GT(content.size(), 8192u);
  for (std::size_t i = 4096; i < content.size(); ++i) content[i] = static_cast<char>(0xA5);
  WriteFile(path_, content);
  auto st = OpenSQLite(path_);
  if (!st) {
    EXPECT_THAT(st.error().message(), HasSubstr(path_));
    EXPECT_THAT(st.error().message(), HasSubstr("malformed"));
    return;
  }
  auto peers = (*st)->ListPeers(std::nullopt);
  ASSERT_FALSE(peers);
  EXPECT_THAT(peers.error().message(), HasSubstr("malformed"));
}

TEST_F(SqliteStoreTest, FilesAreTheOwnersOnly) {
  mode_t old = ::umask(0);
  auto st = OpenSQLite(path_);
  ::umask(old);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->AddPeer(NewPeer("p", 1)));
  for (const std::string& f : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat sb {};
    ASSERT_EQ(::stat(f.c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  st->reset();
  // A file that others can read is made the owner's again.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(Open());
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// Reads one line from fd within `timeout_ms`; false at the end of the stream or on a
// time-out (the child hung).
bool ReadLine(int fd, std::string& buf, std::string& line, int timeout_ms) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The child: writes for ever from `base` on and reports each acknowledged write as
// "<kind> <n>" on `out`, until it is killed.
[[noreturn]] void WriteUntilKilled(const std::string& path, int base, int out) {
  auto opened = OpenSQLite(path);
  if (!opened) ::_exit(2);
  Store& st = **opened;
  auto ack = [&](char kind, int n) {
    char line[32];
    int len = std::snprintf(line, sizeof line, "%c %d\n", kind, n);
    if (::write(out, line, static_cast<std::size_t>(len)) != len) ::_exit(3);
  };
  const WallTime exp = At(1'800'000'000);
  for (int n = base;; ++n) {
    std::string id = "p" + std::to_string(n);
    if (!st.AddPeer(NewPeer(id, 1))) ::_exit(4);
    ack('P', n);
    auto c = st.ClaimPeer(id, "host-" + id, "192.0.2.1");
    if (!c || !*c) ::_exit(5);
    ack('C', n);
    auto s = st.StartSession(id, "s-" + id, 1, "cipher", exp);
    if (!s || !*s) ::_exit(6);
    ack('S', n);
    if (n % 2 == 0) {
      auto r = st.EndSession(id, "s-" + id);
      if (!r || !*r) ::_exit(10);
      ack('E', n);
    }
    if (n % 3 == 0) {
      auto r = st.RevokePeer(id);
      if (!r || !*r) ::_exit(7);
      ack('R', n);
    }
    AuditEntry e;
    e.event = "claimed";
    e.peer_id = id;
    e.detail = "ack " + std::to_string(n);
    if (!st.AppendAudit(e)) ::_exit(8);
    ack('A', n);
    if (n % 5 == 0) {
      if (!st.AddOperator("op" + std::to_string(n), "op-digest-" + std::to_string(n), false)) {
        ::_exit(9);
      }
      ack('O', n);
    }
    if (n % 10 == 0) {
      if (!st.RemoveOperator("op" + std::to_string(n))) ::_exit(11);
      ack('X', n);
    }
  }
}

// What a killed process acknowledged is there after a reopen: the child is
// SIGKILLed after a random number of acknowledgements, at whatever step it is in.
TEST_F(SqliteStoreTest, AcknowledgedWritesSurviveSigkill) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> acks_before_kill(1, 60);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every fifth round kills a writer that is making a new file at once, wherever
    // it is in creating the schema.
    const bool fresh = round % 5 == 0;
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteUntilKilled(path_, round * 100000, fds[1]);
    }
    ::close(fds[1]);
    std::vector<std::string> acked;
    std::string buf;
    std::string line;
    const int kill_after = fresh ? 0 : acks_before_kill(gen);
    while (static_cast<int>(acked.size()) < kill_after && ReadLine(fds[0], buf, line, 30000)) {
      acked.push_back(line);
    }
    ::kill(pid, SIGKILL);
    // What it wrote to the pipe before it died was acknowledged too.
    while (ReadLine(fds[0], buf, line, 30000)) acked.push_back(line);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;
    ASSERT_GE(static_cast<int>(acked.size()), kill_after);

    auto st = Open();
    ASSERT_TRUE(st);
    auto audit = st->ListAudit(1'000'000);
    ASSERT_TRUE(audit);
    std::set<std::string> details;
    for (const AuditEntry& e : *audit) details.insert(e.detail);
    std::set<std::string> removed;
    for (const std::string& a : acked) {
      if (a[0] == 'X') removed.insert(a.substr(2));
    }
    for (const std::string& a : acked) {
      SCOPED_TRACE(a);
      ASSERT_GE(a.size(), 3u);
      const std::string n = a.substr(2);
      const std::string id = "p" + n;
      auto p = st->GetPeer(id);
      ASSERT_TRUE(p);
      switch (a[0]) {
        case 'P':
          EXPECT_TRUE(p->has_value());
          break;
        case 'C':
          ASSERT_TRUE(p->has_value());
          EXPECT_EQ((*p)->host_digest, "host-" + id);
          break;
        case 'S':
          ASSERT_TRUE(p->has_value());
          EXPECT_EQ((*p)->session_id, "s-" + id);
          EXPECT_EQ((*p)->last_seq, 1);
          break;
        case 'E':
          ASSERT_TRUE(p->has_value());
          EXPECT_FALSE((*p)->session_active);
          break;
        case 'R':
          ASSERT_TRUE(p->has_value());
          EXPECT_TRUE((*p)->revoked);
          break;
        case 'A':
          EXPECT_TRUE(details.count("ack " + n));
          break;
        case 'O':
        case 'X': {
          auto op = st->OperatorByTokenDigest("op-digest-" + n);
          ASSERT_TRUE(op);
          if (removed.count(n) != 0) {
            EXPECT_FALSE(op->has_value());
          } else if (std::stoi(n) % 10 != 0) {
            // (One the writer removes next may be gone without that being acknowledged.)
            EXPECT_TRUE(op->has_value());
          }
          break;
        }
        default:
          ADD_FAILURE() << "unknown acknowledgement";
      }
    }
  }
}

}  // namespace
}  // namespace vq::relay::store
