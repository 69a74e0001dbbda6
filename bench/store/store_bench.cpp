// The relay store's calls on each engine, side by side in one run: SQLite's file
// against a PostgreSQL server started here (syncing its log on every commit, as
// SQLite does with synchronous=FULL), from 1 and from 8 threads. Per call: p50, p99
// and the maximum of a claim and a session start (the two writes of a host's first
// requests), an audit append, an end with its change notice, and a read.
//
//   store_bench [peers per thread]   (default 2000)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/store/store.h"
#include "testing/postgres/postgres.h"
#include "testing/tempdir/temp_dir.h"

namespace vq::relay::store {
namespace {

using Clock = std::chrono::steady_clock;

struct Samples {
  std::vector<double> claim_start, audit, end, read;  // microseconds
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// One thread's share: register, claim, start, audit, read, end, per peer.
void work(Store& st, int thread, int peers, Samples& out) {
  const WallTime exp = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (int i = 0; i < peers; ++i) {
    const std::string id = fmt::format("t{}-{}", thread, i);
    Peer p;
    p.peer_id = id;
    p.operator_id = 1;
    p.claim_digest = std::string(64, 'c');
    p.invite_expires_at = exp;
    if (!st.AddPeer(p)) die("add " + id);
    auto t0 = Clock::now();
    auto c = st.ClaimPeer(id, std::string(64, 'h'), "192.0.2.1:40000");
    auto s = st.StartSession(id, "s-" + id, 1, std::string(200, 'x'), exp);
    auto t1 = Clock::now();
    if (!c || !*c || !s || !*s) die("claim or start " + id);
    AuditEntry e;
    e.at = std::chrono::system_clock::now();
    e.event = "session_started";
    e.peer_id = id;
    e.actor = "host";
    e.address = "192.0.2.1:40000";
    if (!st.AppendAudit(e)) die("audit " + id);
    auto t2 = Clock::now();
    auto g = st.GetPeer(id);
    auto t3 = Clock::now();
    if (!g || !g->has_value()) die("get " + id);
    auto en = st.EndSession(id, "s-" + id);
    auto t4 = Clock::now();
    if (!en || !*en) die("end " + id);
    out.claim_start.push_back(micros(t1 - t0));
    out.audit.push_back(micros(t2 - t1));
    out.read.push_back(micros(t3 - t2));
    out.end.push_back(micros(t4 - t3));
  }
}

void run(const char* engine, const std::function<Result<std::unique_ptr<Store>>()>& open,
         int threads, int peers) {
  auto st = open();
  if (!st) die(st.error().message());
  std::vector<Samples> per(threads);
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) ts.emplace_back([&, t] { work(**st, t, peers, per[t]); });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Samples all;
  for (Samples& s : per) {
    all.claim_start.insert(all.claim_start.end(), s.claim_start.begin(), s.claim_start.end());
    all.audit.insert(all.audit.end(), s.audit.begin(), s.audit.end());
    all.end.insert(all.end.end(), s.end.begin(), s.end.end());
    all.read.insert(all.read.end(), s.read.begin(), s.read.end());
  }
  auto cell = [](std::vector<double>& v) {
    return fmt::format("{:5.0f} / {:5.0f} / {:6.0f}", pct(v, 0.5), pct(v, 0.99), pct(v, 1.0));
  };
  std::printf("| %-10s | %7d | %9.0f | %s | %s | %s | %s |\n", engine, threads,
              threads * peers / secs, cell(all.claim_start).c_str(), cell(all.audit).c_str(),
              cell(all.end).c_str(), cell(all.read).c_str());
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (std::string why = testpg::Server::Unavailable(); !why.empty()) die(why);
  testpg::Options durable;
  durable.fsync = true;
  auto pg = testpg::Server::Start(durable);
  if (!pg) die(pg.error().message());
  // The maximum shows what a p99 hides: the one call that met a checkpoint.
  std::printf("peers per thread %d; times in microseconds, p50 / p99 / max\n\n", peers);
  std::printf(
      "| engine     | threads | peers / s | claim + start        | audit append         "
      "| end (notice)         | read                 |\n|---|---|---|---|---|---|---|\n");
  for (int threads : {1, 8}) {
    testing::TempDir tmp("vq-store-bench-");
    const std::string path = tmp.Join("relay.db");
    run(
        "SQLite", [&] { return OpenSQLite(path); }, threads, peers);
    const std::string db = fmt::format("bench{}", threads);
    if (Status s = (*pg)->CreateDatabase(db); !s) die(s.error().message());
    run(
        "PostgreSQL", [&] { return OpenPostgres((*pg)->ConnInfo(db)); }, threads, peers);
  }
  return 0;
}

}  // namespace
}  // namespace vq::relay::store

int main(int argc, char** argv) { return vq::relay::store::main(argc, argv); }
