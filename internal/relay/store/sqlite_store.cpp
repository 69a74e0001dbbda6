// The Store on one SQLite file, through SQLite's C API (its failures are return
// codes, which become Errors where they happen; no exception to catch).
//
// Durability: WAL with synchronous=FULL. WAL with NORMAL already keeps every
// acknowledged commit when the process is killed (the WAL's pages are in the kernel
// by then), but not when the machine loses power: the last commits before the
// power cut can go. FULL syncs the WAL on every commit, so a claim, a start or a
// revocation the relay acknowledged is on the disk, also across a power cut. It
// costs one fdatasync per write call and nothing on reads.
//
// Threads: a small pool of connections, one per call while it runs, so that reads
// go on beside a write (WAL lets readers see the last commit while a writer syncs
// the next); writes go through the store's group commit (see GroupCommit). SQLite
// runs one writer at a time on a file whatever the number of connections, and
// without that queue our own threads would meet on SQLite's file lock, whose busy
// handler polls with sleeps of milliseconds instead of queueing. Measured with 8 threads at 2,500
// calls/s each, 10 % of them writes: reads p99 0.1 ms against 0.7 ms behind one connection and a
// mutex; writes p99 1 ms against 1-2 ms there, and 8-18 ms without the write queue. The store bench
// at 8 threads writing all the time, with that group commit against a mutex per write: 4,200
// against 1,800-2,000 peers/s, claim + start p50 / p99 / max 0.7 / 1.6 / 4.1 ms against 0.2 / 0.5 /
// 1,100-1,400 ms (the mutex let one thread write on while another starved). The busy timeout serves
// the other processes on the same file (the relay's own commands run while it serves).
//
// Checkpoints: SQLite's own, every 1,000 WAL pages, runs inside the commit that
// crosses the mark, so that one call (a claim, a start) waits while the whole WAL is
// copied into the database file and that file synced: 10-100 ms on a busy disk. The
// store turns it off and has a thread of its own do it, on a connection of its own,
// once writes pause or the WAL has grown; see Checkpointer.
//
// A read is a few microseconds; a write is one commit, whose sync took 0.1-0.2 ms
// on this project's build machine (10-50 us with synchronous=NORMAL) and more on a
// busy disk: callers that must not wait for a disk keep the store off their I/O
// threads.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/sys_error.h"
#include "internal/relay/store/conn_pool.h"
#include "internal/relay/store/rows.h"
#include "internal/relay/store/schema.h"
#include "internal/relay/store/sqlite_change_feed.h"
#include "internal/relay/store/store.h"

namespace vq::relay::store {

namespace {

// Long enough for another process's write (a few statements and one sync) to end;
// short enough that a stuck one shows as an error rather than a hung relay.
constexpr int kBusyTimeoutMs = 5000;

Error sqlError(sqlite3* db, std::string_view what) {
  int code = sqlite3_extended_errcode(db);
  ErrorKind kind = (code & 0xff) == SQLITE_BUSY ? ErrorKind::timeout : ErrorKind::other;
  return Error(fmt::format("{}: {}", what, sqlite3_errmsg(db)), kind);
}

// The statements every connection prepares once, by their place in kSql.
enum Q : std::size_t {
  kBegin,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kOperatorNameTaken,
  kNextOperatorId,
  kInsertOperator,
  kListOperators,
  kDeleteOperator,
  kOperatorByDigest,
  kInsertPeer,
  kGetPeer,
  kListPeers,
  kListPeersOf,
  kClaimPeer,
  kStartSession,
  kEndSession,
  kRevokePeer,
  kEndAllSessions,
  kAppendAudit,
  kListAudit,
  kListAuditOf,
  kHoldStream,
  kReleaseStream,
  kNodeHeartbeat,
  kForgetNodes,
  kListNodes,
  kQueryCount,
};

constexpr std::array<const char*, kQueryCount> kSql = {
    // BEGIN IMMEDIATE takes the write lock at once: a deferred transaction that reads
    // first and writes later fails at once (without the busy handler) when another
    // connection wrote in between.
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // One call's statements inside a transaction that several calls share.
    "SAVEPOINT call",
    "RELEASE call",
    "ROLLBACK TO call",
    "SELECT 1 FROM operators WHERE name = ?1",
    "UPDATE id_sequences SET last_id = last_id + 1 WHERE name = 'operators' RETURNING last_id",
    "INSERT INTO operators (id, name, token_digest, admin, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)",
    "SELECT " VQ_OPERATOR_COLUMNS " FROM operators ORDER BY id",
    "DELETE FROM operators WHERE name = ?1",
    "SELECT " VQ_OPERATOR_COLUMNS " FROM operators WHERE token_digest = ?1",
    "INSERT INTO peers (" VQ_PEER_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
    "SELECT " VQ_PEER_COLUMNS " FROM peers WHERE peer_id = ?1",
    "SELECT " VQ_PEER_COLUMNS " FROM peers ORDER BY peer_id",
    "SELECT " VQ_PEER_COLUMNS " FROM peers WHERE operator_id = ?1 ORDER BY peer_id",
    "UPDATE peers SET host_digest = ?2, claimed_from = ?3 "
    "WHERE peer_id = ?1 AND host_digest = '' AND NOT revoked",
    "UPDATE peers SET session_active = TRUE, session_id = ?2, session_seq = ?3, last_seq = ?3, "
    "ticket_cipher = ?4, session_expires_at = ?5 "
    "WHERE peer_id = ?1 AND last_seq < ?3 AND NOT revoked",
    "UPDATE peers SET session_active = FALSE, end_reason = ?3 "
    "WHERE peer_id = ?1 AND session_active AND session_id = ?2",
    "UPDATE peers SET revoked = TRUE, session_active = FALSE WHERE peer_id = ?1 AND NOT revoked",
    "UPDATE peers SET session_active = FALSE, end_reason = ?1 WHERE session_active "
    "RETURNING peer_id",
    // One statement, so the id and the row are one write without a transaction.
    "INSERT INTO audit (" VQ_AUDIT_COLUMNS
    ") SELECT COALESCE(MAX(id), 0) + 1, ?1, ?2, ?3, ?4, ?5, ?6 FROM audit",
    "SELECT " VQ_AUDIT_COLUMNS " FROM (SELECT " VQ_AUDIT_COLUMNS
    " FROM audit ORDER BY id DESC LIMIT ?1) AS newest ORDER BY id",
    "SELECT " VQ_AUDIT_COLUMNS " FROM (SELECT " VQ_AUDIT_COLUMNS
    " FROM audit WHERE peer_id = ?2 ORDER BY id DESC LIMIT ?1) AS newest ORDER BY id",
    "UPDATE peers SET stream_node = ?3, stream_serial = ?4 WHERE peer_id = ?1 AND session_id = ?2",
    "UPDATE peers SET stream_node = '', stream_serial = 0 "
    "WHERE peer_id = ?1 AND stream_node = ?2 AND stream_serial = ?3",
    "INSERT INTO relay_nodes (node_id, alive_until_ms) VALUES (?1, ?2) "
    "ON CONFLICT (node_id) DO UPDATE SET alive_until_ms = excluded.alive_until_ms",
    "DELETE FROM relay_nodes WHERE alive_until_ms < ?1 AND node_id <> ?2",
    "SELECT node_id, alive_until_ms FROM relay_nodes ORDER BY node_id",
};

#undef VQ_PEER_COLUMNS
#undef VQ_AUDIT_COLUMNS
#undef VQ_OPERATOR_COLUMNS

// One use of a prepared statement: bind, step, read columns; reset (and its
// bindings cleared) when it goes, so the cached statement holds no lock and no
// caller's text.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt, std::string_view what)
      : db_(db), stmt_(stmt), what_(what) {}
  ~Query() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Query(Query&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), what_(o.what_), bind_rc_(o.bind_rc_) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;

  Query& Bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Query& Bind(int i, bool v) { return check(sqlite3_bind_int(stmt_, i, v ? 1 : 0)); }
  Query& Bind(int i, WallTime t) { return Bind(i, toUnix(t)); }
  Query& Bind(int i, const std::string& v) {
    return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  // True with a row to read, false when the statement is done.
  Result<bool> Step() {
    if (bind_rc_ != SQLITE_OK) {
      return Error(fmt::format("{}: {}", what_, sqlite3_errstr(bind_rc_)));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlError(db_, what_);
  }
  // Steps to the end, for a statement that returns no rows.
  Status Run() {
    for (;;) {
      VQ_ASSIGN_OR_RETURN(bool row, Step());
      if (!row) return Ok();
    }
  }
  // Rows the finished statement changed.
  int Changes() const { return sqlite3_changes(db_); }

  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool Bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }
  WallTime Time(int col) const { return fromUnix(Int(col)); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, col));
  }

 private:
  Query& check(int rc) {
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string_view what_;
  int bind_rc_ = SQLITE_OK;
};

// One connection and its prepared statements. Not for two threads at once.
class Conn {
 public:
  Conn() = default;
  ~Conn() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Open(const std::string& path) {
    // NOMUTEX: the pool hands a connection to one call at a time. That still needs
    // a library built for threads (it guards what connections share).
    if (sqlite3_threadsafe() == 0) return Error("this SQLite library is built without threads");
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      if (db_ == nullptr) return Error(fmt::format("open: {}", sqlite3_errstr(rc)));
      return sqlError(db_, "open");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // The relay's tables need no functions with side effects in views or triggers,
    // nor writes to the schema by hand: a file altered to hold those is refused
    // rather than obeyed.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return Ok();
  }

  sqlite3* db() const { return db_; }

  Result<Query> Prepare(Q q) {
    if (stmts_[q] == nullptr) {
      if (sqlite3_prepare_v3(db_, kSql[q], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[q], nullptr) !=
          SQLITE_OK) {
        return sqlError(db_, fmt::format("prepare {}", kSql[q]));
      }
    }
    return Query(db_, stmts_[q], kSql[q]);
  }

  // Statements without parameters, run once (pragmas, migrations).
  Status Exec(std::string_view sql, std::string_view what) {
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return sqlError(db_, what);
    }
    return Ok();
  }

  // The first column of the first row of a statement run once; `fallback` when there
  // is no row.
  Result<std::int64_t> QueryInt(const char* sql, std::int64_t fallback) {
    std::int64_t out = fallback;
    VQ_TRY(queryOnce(sql, [&](sqlite3_stmt* s) { out = sqlite3_column_int64(s, 0); }));
    return out;
  }
  Result<std::string> QueryText(const char* sql) {
    std::string out;
    VQ_TRY(queryOnce(sql, [&](sqlite3_stmt* s) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (p != nullptr) out.assign(p, sqlite3_column_bytes(s, 0));
    }));
    return out;
  }

  Status Begin() { return run(kBegin); }
  Status Commit() { return run(kCommit); }
  Status Savepoint() { return run(kSavepoint); }
  Status Release() { return run(kRelease); }
  Status RollbackTo() { return run(kRollbackTo); }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // After a failure inside a transaction; a failed commit may have ended it already.
  void Rollback() {
    if (sqlite3_get_autocommit(db_) == 0) (void)run(kRollback);
  }

 private:
  template <typename F>
  Status queryOnce(const char* sql, F&& read_first_row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      return sqlError(db_, sql);
    }
    Status st = Ok();
    bool first = true;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (first) read_first_row(stmt);
        first = false;
        continue;
      }
      if (rc != SQLITE_DONE) st = sqlError(db_, sql);
      break;
    }
    sqlite3_finalize(stmt);
    return st;
  }

  Status run(Q q) {
    VQ_ASSIGN_OR_RETURN(Query query, Prepare(q));
    return query.Run();
  }

  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kQueryCount> stmts_{};
};

// The body of a transaction: committed when it succeeds, rolled back when it fails.
template <typename T, typename F>
Result<T> inTransaction(Conn& c, F&& body) {
  // Inside a group commit's transaction, the call's savepoint is its transaction.
  if (c.InTransaction()) return body();
  VQ_TRY(c.Begin());
  Result<T> r = body();
  if (!r) {
    c.Rollback();
    return r;
  }
  if (Status st = c.Commit(); !st) {
    c.Rollback();
    return st.error();
  }
  return r;
}

// Brings the file to the newest schema, in one transaction so that two processes
// opening one new file do not both migrate it.
Status migrate(Conn& c) {
  return inTransaction<void>(c, [&]() -> Status {
    VQ_ASSIGN_OR_RETURN(
        std::int64_t versioned,
        c.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'schema_version'", 0));
    if (versioned == 0) {
      // Tables without a schema_version are another program's database: adding ours
      // beside them would hide the mistake.
      VQ_ASSIGN_OR_RETURN(std::int64_t tables, c.QueryInt("SELECT COUNT(*) FROM sqlite_schema", 0));
      if (tables != 0) {
        return Error("a database of another program (no schema_version)");
      }
      VQ_TRY(c.Exec(kSchemaVersionTable, "create schema_version"));
    }
    VQ_ASSIGN_OR_RETURN(std::int64_t current,
                        c.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_version", 0));
    VQ_ASSIGN_OR_RETURN(std::span<const Migration> pending, pendingMigrations(current));
    const std::int64_t now = toUnix(std::chrono::system_clock::now());
    for (const Migration& m : pending) {
      VQ_TRY(c.Exec(m.sql, fmt::format("migrate to schema version {}", m.version)));
      VQ_TRY(c.Exec(fmt::format("INSERT INTO schema_version (version, applied_at) VALUES ({}, {})",
                                m.version, now),
                    "record schema version"));
    }
    return Ok();
  });
}

// Opens a connection to a file already set up: the settings that belong to a
// connection rather than to the file.
Status openMore(Conn& c, const std::string& path) {
  VQ_TRY(c.Open(path));
  return c.Exec("PRAGMA synchronous = FULL", "set synchronous");
}

// Copies the WAL back into the database file beside the writes rather than inside
// one. A PASSIVE checkpoint takes no lock that a writer or a reader waits on: writes
// go on appending to the WAL while it runs, and it copies only what every reader has
// moved past. It moves committed pages only, syncing the WAL before and the database
// file after, so a kill or a power cut in the middle of one loses nothing (the WAL
// still holds those pages, and the next open copies them again).
//
// It runs once writes have paused for kCheckpointPause, so that a burst of commits
// costs one checkpoint and not one each, or, under writes that never pause, once
// kCheckpointPages pages have come into the WAL since the last one: that bounds the
// WAL's size (a reader reads the WAL's index on every statement) the way SQLite's own
// checkpoint at 1,000 pages did.
class Checkpointer {
 public:
  // `commit_mu`: held by the store's writers for each commit.
  Checkpointer(std::unique_ptr<Conn> conn, Mutex& commit_mu)
      : conn_(std::move(conn)), commit_mu_(commit_mu) {
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpointer() {
    {
      MutexLock lock(mu_);
      stop_ = true;
      cv_.NotifyAll();
    }
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Hands the connection's commits to this checkpointer in place of SQLite's own.
  void Attach(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::onCommit, this); }

 private:
  static constexpr auto kCheckpointPause = std::chrono::milliseconds(20);
  static constexpr int kCheckpointPages = 1000;

  // After every commit, past the write lock, with the WAL's size in pages.
  static int onCommit(void* self, sqlite3* /*db*/, const char* /*schema*/, int wal_pages) {
    auto* c = static_cast<Checkpointer*>(self);
    MutexLock lock(c->mu_);
    ++c->commits_;
    c->wal_pages_ = wal_pages;
    c->cv_.NotifyAll();
    return SQLITE_OK;
  }

  // Pages in the WAL that the last checkpoint did not see.
  int newPages() const VQ_REQUIRES(mu_) {
    // A WAL that was written from its start again is smaller than the last mark.
    return wal_pages_ >= checkpointed_ ? wal_pages_ - checkpointed_ : wal_pages_;
  }

  // False when stopping; otherwise a checkpoint is due.
  bool waitUntilDue() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() VQ_REQUIRES(mu_) { return stop_ || commits_ != done_commits_; });
    while (!stop_ && newPages() < kCheckpointPages) {
      std::uint64_t seen = commits_;
      if (!cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + kCheckpointPause,
                         [&]() VQ_REQUIRES(mu_) { return stop_ || commits_ != seen; })) {
        break;  // writes paused
      }
    }
    done_commits_ = commits_;
    return !stop_;
  }

  void run() {
    while (waitUntilDue()) {
      bool grown = false;
      {
        MutexLock lock(mu_);
        grown = newPages() >= kCheckpointPages;
      }
      int log = 0, copied = 0;
      int rc = checkpoint(&log, &copied);
      if (rc == SQLITE_OK && grown) {
        // The WAL is written from its start again only by a writer that finds every
        // page of it copied back, which the writes that came in during this pass
        // prevent: under writes that never pause it would grow for ever. A second
        // pass with our writers held off copies only what came in during the first,
        // a sync's worth of waiting for them.
        MutexLock hold(commit_mu_);
        rc = checkpoint(&log, &copied);
      }
      MutexLock lock(mu_);
      // On a failure (another process's checkpoint holding the file, say) the next
      // commit asks again; until then the WAL only grows.
      if (rc == SQLITE_OK) checkpointed_ = log;
    }
  }

  int checkpoint(int* log, int* copied) {
    return sqlite3_wal_checkpoint_v2(conn_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, log, copied);
  }

  const std::unique_ptr<Conn> conn_;
  Mutex& commit_mu_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ VQ_GUARDED_BY(mu_) = false;
  std::uint64_t commits_ VQ_GUARDED_BY(mu_) = 0;
  std::uint64_t done_commits_ VQ_GUARDED_BY(mu_) = 0;
  int wal_pages_ VQ_GUARDED_BY(mu_) = 0;
  int checkpointed_ VQ_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

using Pool = ConnPool<Conn>;

// The store's writes, one transaction and one sync for all that are waiting. Writers
// queue; the first of them, once no batch is committing, takes every call queued
// then, in the order they came, runs each in a savepoint of one transaction (a call
// that fails is rolled back to its savepoint; the others keep their changes) and
// commits once; each call returns when that commit is on the disk, or fails with it.
// While one batch syncs the next one gathers, so under load a sync serves many calls
// instead of one each, and no writer waits behind more than the batch before its
// own: with a plain mutex per write the thread that had just written took it again
// before one that had waited all along was awake (at 8 threads writing all the time
// one write waited 1.4 s while the p99 was 0.4 ms).
class GroupCommit {
 public:
  struct Call {
    // The call's statements on the batch's connection; false when it failed (its
    // result says why).
    std::function<bool(Conn&)> run;
    // The batch did not commit: the call's result becomes this.
    std::function<void(const Error&)> fail;
    bool done = false;
  };

  // `writer`: the connection every batch runs on, and only batches; `commit_mu`: held
  // while a batch runs.
  GroupCommit(std::unique_ptr<Conn> writer, Mutex& commit_mu)
      : writer_(std::move(writer)), commit_mu_(commit_mu) {}

  // A number that changes exactly when a connection other than ours committed: one
  // of another store or another process. PRAGMA data_version leaves out the
  // connection's own commits, and every write of this store is one of the writer's.
  Result<std::int64_t> OthersCommitVersion() {
    MutexLock hold(commit_mu_);
    return writer_->QueryInt("PRAGMA data_version", 0);
  }

  // Returns once the call has run and its batch committed (or failed).
  void Run(Call& call) {
    std::vector<Call*> batch;
    if (!queue(call, batch)) return;  // a batch led by another writer took it
    {
      MutexLock hold(commit_mu_);
      commit(batch);
    }
    MutexLock lock(mu_);
    for (Call* c : batch) c->done = true;
    committing_ = false;
    cv_.NotifyAll();
  }

 private:
  // Bounds one transaction; calls past it go in the next.
  static constexpr std::size_t kMaxBatch = 64;

  // True when this writer is to commit `batch`; false once another has done its call.
  bool queue(Call& call, std::vector<Call*>& batch) {
    MutexLock lock(mu_);
    waiting_.push_back(&call);
    cv_.Wait(mu_, [&]() VQ_REQUIRES(mu_) {
      return call.done || (!committing_ && waiting_.front() == &call);
    });
    if (call.done) return false;
    committing_ = true;
    const std::size_t n = std::min(waiting_.size(), kMaxBatch);
    batch.assign(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  static void failAll(std::span<Call*> calls, const Error& e) {
    for (Call* c : calls) c->fail(e);
  }

  void commit(std::vector<Call*>& batch) VQ_REQUIRES(commit_mu_) {
    Conn& c = *writer_;
    if (Status st = c.Begin(); !st) return failAll(batch, st.error());
    std::vector<Call*> kept;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Call* call = batch[i];
      if (Status st = c.Savepoint(); !st) {
        c.Rollback();
        return failAll(batch, st.error());
      }
      if (call->run(c)) {
        if (Status st = c.Release(); !st) {
          c.Rollback();
          return failAll(batch, st.error());
        }
        kept.push_back(call);
        continue;
      }
      if (!c.InTransaction()) {
        // An error that ended the whole transaction (a full disk, say): the calls
        // before this one went with it, and the rest are not run.
        Error e("a write of the same transaction failed; nothing of it was kept");
        failAll(kept, e);
        failAll(std::span<Call*>(batch).subspan(i + 1), e);
        return;
      }
      if (Status st = c.RollbackTo(); !st) {
        c.Rollback();
        return failAll(batch, st.error());
      }
      (void)c.Release();
    }
    if (Status st = c.Commit(); !st) {
      c.Rollback();
      failAll(kept, st.error());
    }
  }

  const std::unique_ptr<Conn> writer_ VQ_PT_GUARDED_BY(commit_mu_);
  Mutex& commit_mu_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Call*> waiting_ VQ_GUARDED_BY(mu_);
  bool committing_ VQ_GUARDED_BY(mu_) = false;
};

// Past the relay's I/O threads; each connection keeps its own page cache.
constexpr int kMaxConns = 8;

Pool::Engine poolEngine(std::string path, Checkpointer* checkpointer) {
  Pool::Engine e;
  e.open = [path = std::move(path), checkpointer]() -> Result<std::unique_ptr<Conn>> {
    auto c = std::make_unique<Conn>();
    VQ_TRY(openMore(*c, path));
    checkpointer->Attach(c->db());
    return c;
  };
  return e;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, std::unique_ptr<Conn> conn, std::unique_ptr<Conn> writer,
              std::unique_ptr<Conn> checkpoint_conn)
      : checkpointer_(std::move(checkpoint_conn), commit_mu_),
        pool_(kMaxConns, poolEngine(std::move(path), &checkpointer_), attached(std::move(conn))),
        group_(attached(std::move(writer)), commit_mu_) {}

  // The relay acts on its own writes as it makes them: only other stores' commits
  // are news, so a relay that writes all the time does not read every peer back
  // each time the feed looks.
  Result<std::unique_ptr<ChangeFeed>> WatchPeers() override {
    return watchSQLite([this] { return group_.OthersCommitVersion(); });
  }

  Result<Operator> AddOperator(const std::string& name, const std::string& token_digest,
                               bool admin) override {
    return write([&](Conn& c) {
      return inTransaction<Operator>(c, [&]() -> Result<Operator> {
        {
          VQ_ASSIGN_OR_RETURN(Query taken, c.Prepare(kOperatorNameTaken));
          taken.Bind(1, name);
          VQ_ASSIGN_OR_RETURN(bool row, taken.Step());
          if (row) return Error::Wrap(fmt::format("operator {}: %w", name), ErrExists);
        }
        Operator op;
        op.name = name;
        op.admin = admin;
        op.created_at = fromUnix(toUnix(std::chrono::system_clock::now()));
        {
          VQ_ASSIGN_OR_RETURN(Query next, c.Prepare(kNextOperatorId));
          VQ_ASSIGN_OR_RETURN(bool row, next.Step());
          if (!row) return Error("next operator id: no sequence row");
          op.id = next.Int(0);
          VQ_TRY(next.Run());
        }
        VQ_ASSIGN_OR_RETURN(Query insert, c.Prepare(kInsertOperator));
        insert.Bind(1, op.id).Bind(2, name).Bind(3, token_digest).Bind(4, admin);
        insert.Bind(5, op.created_at);
        VQ_TRY(insert.Run());
        return op;
      });
    });
  }

  Result<std::vector<Operator>> ListOperators() override {
    return read([&](Conn& c) -> Result<std::vector<Operator>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kListOperators));
      std::vector<Operator> out;
      for (;;) {
        VQ_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return out;
        out.push_back(readOperator(q));
      }
    });
  }

  Status RemoveOperator(const std::string& name) override {
    return write([&](Conn& c) -> Status {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kDeleteOperator));
      q.Bind(1, name);
      VQ_TRY(q.Run());
      if (q.Changes() == 0) {
        return Error(fmt::format("operator {}: no such operator", name), ErrorKind::not_found);
      }
      return Ok();
    });
  }

  Result<std::optional<Operator>> OperatorByTokenDigest(const std::string& digest) override {
    return read([&](Conn& c) -> Result<std::optional<Operator>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kOperatorByDigest));
      q.Bind(1, digest);
      VQ_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return std::optional<Operator>();
      return std::optional<Operator>(readOperator(q));
    });
  }

  Status AddPeer(const Peer& p) override {
    return write([&](Conn& c) -> Status {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kInsertPeer));
      q.Bind(1, p.peer_id).Bind(2, p.operator_id).Bind(3, p.claim_digest);
      q.Bind(4, p.invite_expires_at).Bind(5, p.host_digest).Bind(6, p.claimed_from);
      q.Bind(7, p.revoked).Bind(8, p.last_seq).Bind(9, p.session_active).Bind(10, p.session_id);
      q.Bind(11, p.session_seq).Bind(12, p.ticket_cipher).Bind(13, p.session_expires_at);
      q.Bind(14, p.end_reason).Bind(15, p.stream_node).Bind(16, p.stream_serial);
      if (Status st = q.Run(); !st) {
        if (sqlite3_extended_errcode(c.db()) == SQLITE_CONSTRAINT_PRIMARYKEY) {
          return Error::Wrap(fmt::format("peer {}: %w", p.peer_id), ErrExists);
        }
        return st;
      }
      return Ok();
    });
  }

  Result<std::optional<Peer>> GetPeer(const std::string& peer_id) override {
    return read([&](Conn& c) -> Result<std::optional<Peer>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kGetPeer));
      q.Bind(1, peer_id);
      VQ_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return std::optional<Peer>();
      return std::optional<Peer>(readPeer(q));
    });
  }

  Result<std::vector<Peer>> ListPeers(std::optional<std::int64_t> operator_id) override {
    return read([&](Conn& c) -> Result<std::vector<Peer>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(operator_id ? kListPeersOf : kListPeers));
      if (operator_id) q.Bind(1, *operator_id);
      std::vector<Peer> out;
      for (;;) {
        VQ_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return out;
        out.push_back(readPeer(q));
      }
    });
  }

  Result<bool> ClaimPeer(const std::string& peer_id, const std::string& host_digest,
                         const std::string& from) override {
    // An empty digest would leave the peer claimable while saying it was claimed.
    if (host_digest.empty()) return Error("claim: empty host digest");
    return changesOne(kClaimPeer,
                      [&](Query& q) { q.Bind(1, peer_id).Bind(2, host_digest).Bind(3, from); });
  }

  Result<bool> StartSession(const std::string& peer_id, const std::string& session_id,
                            std::int64_t seq, const std::string& ticket_cipher,
                            WallTime expires_at) override {
    return changesOne(kStartSession, [&](Query& q) {
      q.Bind(1, peer_id).Bind(2, session_id).Bind(3, seq).Bind(4, ticket_cipher);
      q.Bind(5, expires_at);
    });
  }

  Result<bool> EndSession(const std::string& peer_id, const std::string& session_id,
                          const std::string& reason) override {
    return changesOne(kEndSession,
                      [&](Query& q) { q.Bind(1, peer_id).Bind(2, session_id).Bind(3, reason); });
  }

  Result<bool> RevokePeer(const std::string& peer_id) override {
    return changesOne(kRevokePeer, [&](Query& q) { q.Bind(1, peer_id); });
  }

  Result<std::vector<std::string>> EndAllSessions(const std::string& reason) override {
    return write([&](Conn& c) -> Result<std::vector<std::string>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kEndAllSessions));
      q.Bind(1, reason);
      std::vector<std::string> ended;
      for (;;) {
        VQ_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) break;
        ended.push_back(q.Text(0));
      }
      std::sort(ended.begin(), ended.end());
      return ended;
    });
  }

  Result<bool> HoldStream(const std::string& peer_id, const std::string& session_id,
                          const std::string& node, std::int64_t serial) override {
    return changesOne(kHoldStream, [&](Query& q) {
      q.Bind(1, peer_id).Bind(2, session_id).Bind(3, node).Bind(4, serial);
    });
  }

  Status ReleaseStream(const std::string& peer_id, const std::string& node,
                       std::int64_t serial) override {
    VQ_TRY(changesOne(kReleaseStream,
                      [&](Query& q) { q.Bind(1, peer_id).Bind(2, node).Bind(3, serial); }));
    return Ok();
  }

  Status NodeHeartbeat(const std::string& node, WallTime alive_until,
                       WallTime forget_before) override {
    return write([&](Conn& c) {
      return inTransaction<void>(c, [&]() -> Status {
        {
          VQ_ASSIGN_OR_RETURN(Query forget, c.Prepare(kForgetNodes));
          forget.Bind(1, toUnixMs(forget_before)).Bind(2, node);
          VQ_TRY(forget.Run());
        }
        VQ_ASSIGN_OR_RETURN(Query beat, c.Prepare(kNodeHeartbeat));
        beat.Bind(1, node).Bind(2, toUnixMs(alive_until));
        return beat.Run();
      });
    });
  }

  Result<std::vector<NodeBeat>> ListNodes() override {
    return read([&](Conn& c) -> Result<std::vector<NodeBeat>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kListNodes));
      std::vector<NodeBeat> out;
      for (;;) {
        VQ_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return out;
        out.push_back(NodeBeat{q.Text(0), fromUnixMs(q.Int(1))});
      }
    });
  }

  Status AppendAudit(const AuditEntry& e) override {
    return write([&](Conn& c) -> Status {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(kAppendAudit));
      q.Bind(1, e.at).Bind(2, e.event).Bind(3, e.peer_id).Bind(4, e.actor).Bind(5, e.address);
      q.Bind(6, e.detail);
      return q.Run();
    });
  }

  Result<std::vector<AuditEntry>> ListAudit(std::size_t limit,
                                            const std::string& peer_id) override {
    return read([&](Conn& c) -> Result<std::vector<AuditEntry>> {
      VQ_ASSIGN_OR_RETURN(Query q, c.Prepare(peer_id.empty() ? kListAudit : kListAuditOf));
      constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
      q.Bind(1, static_cast<std::int64_t>(std::min(limit, kMax)));
      if (!peer_id.empty()) q.Bind(2, peer_id);
      std::vector<AuditEntry> out;
      for (;;) {
        VQ_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return out;
        out.push_back(readAudit(q));
      }
    });
  }

 private:
  template <typename F>
  auto read(F&& body) -> decltype(body(std::declval<Conn&>())) {
    VQ_ASSIGN_OR_RETURN(Pool::Lease lease, pool_.Take());
    return body(*lease);
  }
  // Our own writers queue here rather than meet on SQLite's write lock, whose busy
  // handler polls with sleeps of milliseconds.
  template <typename F>
  auto write(F&& body) -> decltype(body(std::declval<Conn&>())) {
    using R = decltype(body(std::declval<Conn&>()));
    std::optional<R> out;
    GroupCommit::Call call;
    call.run = [&](Conn& c) {
      out.emplace(body(c));
      return static_cast<bool>(*out);
    };
    call.fail = [&](const Error& e) { out.emplace(e); };
    group_.Run(call);
    return std::move(*out);
  }
  // One UPDATE whose WHERE holds the condition: true when it changed the row.
  template <typename F>
  Result<bool> changesOne(Q q, F&& bind) {
    return write([&](Conn& c) -> Result<bool> {
      VQ_ASSIGN_OR_RETURN(Query query, c.Prepare(q));
      bind(query);
      VQ_TRY(query.Run());
      return query.Changes() == 1;
    });
  }

  std::unique_ptr<Conn> attached(std::unique_ptr<Conn> c) {
    checkpointer_.Attach(c->db());
    return c;
  }

  Mutex commit_mu_;
  // Before the pool: its connections' commits reach it until the last one closes.
  Checkpointer checkpointer_;
  Pool pool_;
  GroupCommit group_;
};

Status setUp(Conn& c, const std::string& path) {
  VQ_TRY(c.Open(path));
  // The first statement that reads the file: a file that is no database fails here.
  VQ_ASSIGN_OR_RETURN(std::string journal, c.QueryText("PRAGMA journal_mode = WAL"));
  if (journal != "wal") return Error(fmt::format("the journal stays in mode {}, not WAL", journal));
  VQ_TRY(c.Exec("PRAGMA synchronous = FULL", "set synchronous"));
  return migrate(c);
}

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path) {
  // The file holds digests of tokens and the tickets' ciphertexts: its owner's only.
  // Made here rather than by SQLite, which would follow the umask; SQLite gives the
  // -wal and -shm files the mode of the database file.
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return PathError("open", path, errno);
  if (created) {
    // SQLite syncs the folder when it makes the WAL, not for a database file made
    // by someone else: without this a power cut could keep the WAL and lose the
    // file it belongs to.
    std::string dir(fs::DirName(path));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  struct stat st {};
  Status mode = Ok();
  if (::fstat(fd, &st) != 0) {
    mode = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    mode = Error(fmt::format("{}: not a regular file", path));
  } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
    mode = PathError("chmod", path, errno);
  }
  ::close(fd);
  VQ_TRY(mode);

  auto conn = std::make_unique<Conn>();
  if (Status st = setUp(*conn, path); !st) {
    return Error::Wrap(fmt::format("{}: %w", path), st.error());
  }
  auto writer = std::make_unique<Conn>();
  auto checkpoint_conn = std::make_unique<Conn>();
  for (Conn* c : {writer.get(), checkpoint_conn.get()}) {
    if (Status st = openMore(*c, path); !st) {
      return Error::Wrap(fmt::format("{}: %w", path), st.error());
    }
  }
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(
      path, std::move(conn), std::move(writer), std::move(checkpoint_conn)));
}

}  // namespace vq::relay::store
