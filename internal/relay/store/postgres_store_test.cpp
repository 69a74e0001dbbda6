// What belongs to PostgreSQL alone: several relays ("nodes") on one database
// migrating it at once, a database restarted under them, and the change notices
// that carry one node's end or revocation to another.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/store/schema.h"
#include "internal/relay/store/store.h"
#include "testing/relayserver/store_engines.h"
#include "testing/relayserver/store_records.h"

namespace vq::relay::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// Bounds on waits for what must happen; never reached when the store works.
constexpr auto kNoticeBound = std::chrono::seconds(30);

class PostgresStoreTest : public EngineTest<PostgresEngine> {
 protected:
  testpg::Server& server() { return engine_.server(); }

  // Waits until the feed has reported every one of `ids` (or `all`); what it
  // reported on the way, in order of arrival.
  static std::vector<PeerChanges> WaitFor(ChangeFeed& feed, std::set<std::string> ids) {
    std::vector<PeerChanges> seen;
    const auto deadline = Clock::now() + kNoticeBound;
    while (!ids.empty() && Clock::now() < deadline) {
      auto ch = feed.Wait(deadline);
      if (!ch) {
        ADD_FAILURE() << ch.error().message();
        return seen;
      }
      if (ch->empty()) continue;
      for (const std::string& id : ch->peer_ids) ids.erase(id);
      if (ch->all) ids.clear();
      seen.push_back(*ch);
    }
    EXPECT_THAT(ids, IsEmpty()) << "notices that never came";
    return seen;
  }
};

// Relays started together on a new database: every one opens it, and the schema is
// made once.
TEST_F(PostgresStoreTest, NodesStartingTogetherMigrateOnce) {
  constexpr int kNodes = 8;
  std::atomic<int> ready{0};
  std::vector<std::optional<Result<std::unique_ptr<Store>>>> opened(kNodes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kNodes) std::this_thread::yield();
      opened[i].emplace(engine_.Open());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(*opened[i]) << "node " << i << ": " << opened[i]->error().message();
  }
  EXPECT_EQ(engine_.Int("SELECT COUNT(*) FROM schema_version"),
            static_cast<std::int64_t>(migrations().size()));
  EXPECT_EQ(engine_.Int("SELECT COUNT(*) FROM id_sequences"), 1);
  // Each node works on what the others see.
  ASSERT_TRUE((**opened[0])->AddPeer(NewPeer("p")));
  auto claim = (**opened[kNodes - 1])->ClaimPeer("p", "h", "192.0.2.1");
  ASSERT_TRUE(claim && *claim);
}

// The database goes away under two nodes with several connections each and comes
// back: while it is away every call fails with an error; once it is back the next
// calls work, on new connections, with nothing acknowledged lost.
TEST_F(PostgresStoreTest, CallsFailWhileTheDatabaseIsDownAndWorkOnceItIsBack) {
  struct Outage {
    const char* name;
    Status (testpg::Server::*stop)();
  };
  const Outage outages[] = {
      {"stopped", &testpg::Server::Stop},
      {"crashed", &testpg::Server::Kill},
  };
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  auto feed = a->WatchPeers();
  ASSERT_TRUE(feed) << feed.error().message();
  const WallTime exp = At(1'800'000'000);
  int round = 0;
  for (const Outage& outage : outages) {
    SCOPED_TRACE(outage.name);
    const std::string id = "p" + std::to_string(round++);
    ASSERT_TRUE(a->AddPeer(NewPeer(id)));
    // Calls from many threads at once, so that each store keeps several
    // connections, all of which the outage breaks.
    {
      std::vector<std::thread> threads;
      std::atomic<int> failures{0};
      for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
          Store& st = t % 2 == 0 ? *a : *b;
          for (int i = 0; i < 20; ++i) {
            if (!st.GetPeer(id)) failures.fetch_add(1);
          }
        });
      }
      for (auto& t : threads) t.join();
      ASSERT_EQ(failures.load(), 0);
    }

    Status stopped = (server().*outage.stop)();
    ASSERT_TRUE(stopped) << stopped.error().message();
    for (Store* st : {a.get(), b.get()}) {
      EXPECT_FALSE(st->GetPeer(id));
      EXPECT_FALSE(st->ClaimPeer(id, "h", "192.0.2.1"));
      EXPECT_FALSE(st->AppendAudit(AuditEntry{}));
      EXPECT_FALSE(st->ListPeers(std::nullopt));
    }
    EXPECT_FALSE((*feed)->Wait(Clock::now() + kNoticeBound));

    Status resumed = server().Resume();
    ASSERT_TRUE(resumed) << resumed.error().message();
    // The feed missed whatever happened meanwhile and says so.
    auto back = (*feed)->Wait(Clock::now() + kNoticeBound);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->all);
    // Every call works from the first one on, on either node, more of them than a
    // store keeps connections.
    for (int i = 0; i < 20; ++i) {
      Store& st = i % 2 == 0 ? *a : *b;
      auto p = st.GetPeer(id);
      ASSERT_TRUE(p) << "call " << i << ": " << p.error().message();
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ((*p)->host_digest, "") << "a claim that failed was kept";
    }
    auto claim = b->ClaimPeer(id, "h", "192.0.2.1");
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_TRUE(*claim);
    auto start = a->StartSession(id, "s", 1, "c", exp);
    ASSERT_TRUE(start && *start);
    auto revoke = b->RevokePeer(id);
    ASSERT_TRUE(revoke && *revoke);
    WaitFor(**feed, {id});
  }
}

// The database crashes (its immediate shutdown) at a random moment under a node
// that writes from several threads: every write the node acknowledged is there
// after the restart, also on a database whose commits are asynchronous by default.
TEST_F(PostgresStoreTest, AcknowledgedWritesSurviveADatabaseCrash) {
  engine_.Exec("ALTER DATABASE relay SET synchronous_commit = off");
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> acks_before_crash(1, 300);
  auto st = Open();
  ASSERT_TRUE(st);
  const WallTime exp = At(1'800'000'000);
  constexpr int kRounds = 5;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<char, std::string>> acked;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        auto ack = [&](char kind, const std::string& id) {
          std::lock_guard<std::mutex> lock(mu);
          acked.emplace_back(kind, id);
          cv.notify_all();
        };
        for (int n = 0; !stop.load(); ++n) {
          const std::string id = fmt::format("r{}-w{}-{}", round, w, n);
          if (!st->AddPeer(NewPeer(id))) return;
          ack('P', id);
          auto c = st->ClaimPeer(id, "host-" + id, "192.0.2.1");
          if (!c || !*c) return;
          ack('C', id);
          auto s = st->StartSession(id, "s-" + id, 1, "cipher", exp);
          if (!s || !*s) return;
          ack('S', id);
          if (n % 2 == 0) {
            auto r = st->RevokePeer(id);
            if (!r || !*r) return;
            ack('R', id);
          }
          AuditEntry e;
          e.event = "claimed";
          e.peer_id = id;
          e.detail = "ack " + id;
          if (!st->AppendAudit(e)) return;
          ack('A', id);
        }
      });
    }
    const std::size_t crash_after = acks_before_crash(gen);
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kNoticeBound, [&] { return acked.size() >= crash_after; }));
    }
    Status killed = server().Kill();
    stop.store(true);
    for (auto& t : writers) t.join();
    ASSERT_TRUE(killed) << killed.error().message();
    Status resumed = server().Resume();
    ASSERT_TRUE(resumed) << resumed.error().message();

    auto audit = st->ListAudit(1'000'000);
    ASSERT_TRUE(audit) << audit.error().message();
    std::set<std::string> details;
    for (const AuditEntry& e : *audit) details.insert(e.detail);
    for (const auto& [kind, id] : acked) {
      SCOPED_TRACE(std::string(1, kind) + " " + id);
      auto p = st->GetPeer(id);
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_TRUE(p->has_value());
      switch (kind) {
        case 'P':
          break;
        case 'C':
          EXPECT_EQ((*p)->host_digest, "host-" + id);
          break;
        case 'S':
          EXPECT_EQ((*p)->session_id, "s-" + id);
          EXPECT_EQ((*p)->last_seq, 1);
          break;
        case 'R':
          EXPECT_TRUE((*p)->revoked);
          EXPECT_FALSE((*p)->session_active);
          break;
        case 'A':
          EXPECT_EQ(details.count("ack " + id), 1u);
          break;
        default:
          ADD_FAILURE() << "unknown acknowledgement";
      }
    }
  }
}

// A node's ends and revocations reach another node's feed as the peers they
// changed; a write whose condition did not hold sends nothing.
TEST_F(PostgresStoreTest, ChangesReachAnotherNode) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  auto feed = a->WatchPeers();
  ASSERT_TRUE(feed) << feed.error().message();
  const WallTime exp = At(1'800'000'000);
  for (const char* id : {"ended", "revoked", "refused", "all-1", "all-2", "marker"}) {
    ASSERT_TRUE(b->AddPeer(NewPeer(id)));
    auto s = b->StartSession(id, std::string("s-") + id, 1, "c", exp);
    ASSERT_TRUE(s && *s);
  }

  auto end = b->EndSession("ended", "s-ended");
  ASSERT_TRUE(end && *end);
  auto revoke = b->RevokePeer("revoked");
  ASSERT_TRUE(revoke && *revoke);
  std::set<std::string> got;
  for (const PeerChanges& ch : WaitFor(**feed, {"ended", "revoked"})) {
    EXPECT_FALSE(ch.all);
    got.insert(ch.peer_ids.begin(), ch.peer_ids.end());
  }
  EXPECT_THAT(got, ElementsAre("ended", "revoked"));

  // Refused: another session, a peer revoked already, an unknown peer. The marker's
  // notice comes after any of theirs would have.
  auto wrong = b->EndSession("refused", "s-other");
  ASSERT_TRUE(wrong && !*wrong);
  auto again = b->RevokePeer("revoked");
  ASSERT_TRUE(again && !*again);
  auto unknown = b->RevokePeer("nobody");
  ASSERT_TRUE(unknown && !*unknown);
  auto marker = b->EndSession("marker", "s-marker");
  ASSERT_TRUE(marker && *marker);
  got.clear();
  for (const PeerChanges& ch : WaitFor(**feed, {"marker"})) {
    got.insert(ch.peer_ids.begin(), ch.peer_ids.end());
  }
  EXPECT_THAT(got, ElementsAre("marker"));

  auto all = b->EndAllSessions();
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre("all-1", "all-2", "refused"));
  got.clear();
  for (const PeerChanges& ch : WaitFor(**feed, {"all-1", "all-2", "refused"})) {
    got.insert(ch.peer_ids.begin(), ch.peer_ids.end());
  }
  EXPECT_THAT(got, ElementsAre("all-1", "all-2", "refused"));

  // An id too long for a notice's payload still wakes the feed, as "any peer".
  const std::string long_id(9000, 'x');
  ASSERT_TRUE(b->AddPeer(NewPeer(long_id)));
  auto long_revoke = b->RevokePeer(long_id);
  ASSERT_TRUE(long_revoke) << long_revoke.error().message();
  EXPECT_TRUE(*long_revoke);
  auto seen = WaitFor(**feed, {long_id});
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().all);
}

// Another session holding a peer's row (an administrator's forgotten transaction):
// a write to that row fails with a time-out instead of hanging the relay, and
// works again once the row is free; other rows are not held up meanwhile.
TEST_F(PostgresStoreTest, AHeldRowTimesOutTheWriteInsteadOfHangingIt) {
  auto st = Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->AddPeer(NewPeer("held")));
  ASSERT_TRUE(st->AddPeer(NewPeer("free")));
  PGconn* admin = PQconnectdb(engine_.ConnInfo().c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  PGresult* r =
      PQexec(admin, "BEGIN; UPDATE peers SET claimed_from = claimed_from WHERE peer_id = 'held'");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);

  auto free = st->ClaimPeer("free", "h", "192.0.2.1");
  ASSERT_TRUE(free && *free);
  auto held = st->ClaimPeer("held", "h", "192.0.2.1");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), ErrorKind::timeout) << held.error().message();
  auto read = st->GetPeer("held");
  ASSERT_TRUE(read && read->has_value()) << "reads wait for no lock";

  PQclear(PQexec(admin, "ROLLBACK"));
  PQfinish(admin);
  auto again = st->ClaimPeer("held", "h", "192.0.2.1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again);
}

// A database that cannot be reached is an error at open, which names where it went
// and never the password the conninfo carried.
TEST_F(PostgresStoreTest, OpenFailsCleanlyWithoutShowingThePassword) {
  Status stopped = server().Stop();
  ASSERT_TRUE(stopped);
  auto st = OpenPostgres(engine_.ConnInfo() + " password=hunter2-secret");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(engine_.Where()));
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace vq::relay::store
