// The Store on a PostgreSQL database that several relays share, through libpq (its
// failures are return values, which become Errors where they happen; libpqxx would
// bring exceptions to catch at every call).
//
// Every call is one transaction: one statement, which PostgreSQL commits on its own
// (the migrations are one explicit transaction). A
// conditional write is one UPDATE whose WHERE holds the condition, and whether it
// applied is whether it changed a row: under READ COMMITTED a second UPDATE of the
// same row waits for the first to commit and then checks the condition against the
// committed row, so two nodes racing on one peer never both win.
//
// Values are always bound parameters of prepared statements, sent as text: libpq
// takes a parameter as a C string, so a text holding a NUL byte would be cut short
// there and match another row. Such a text is refused before it is sent.
//
// The writes another node must act on (an end, a revocation) notify the channel
// kChannel with the peer id, in the same statement: PostgreSQL delivers a notice
// only when its transaction commits. Not claims and starts: a notifying commit
// takes a lock that serialises every notifying commit on the database.
//
// Threads: a small pool of connections, one per call while it runs. A connection
// that broke (the database restarted) is dropped when it comes back or is found
// broken when taken, so the call after the database is back gets a new one.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/relay/store/conn_pool.h"
#include "internal/relay/store/rows.h"
#include "internal/relay/store/schema.h"
#include "internal/relay/store/store.h"

namespace vq::relay::store {
namespace {

// The channel of change notices; the payload is the peer id, or empty for "any peer"
// (an id longer than a notice carries, 8000 bytes; the relay's own ids are far
// shorter).
#define VQ_PEER_CHANNEL "vq_relay_peer_changes"
constexpr char kChannel[] = VQ_PEER_CHANNEL;
#define VQ_NOTIFY_PEER          \
  "pg_notify('" VQ_PEER_CHANNEL \
  "', CASE WHEN octet_length(peer_id) < 4000 THEN peer_id ELSE '' END)"

// Held by whoever migrates, for its transaction: several relays starting at once on
// a new database would otherwise all create the tables. Advisory locks belong to one
// database, so this number only has to be ours within it.
constexpr std::int64_t kMigrationLock = 0x7671'7265'6c61'7901;  // "vqrelay" 1

// How long a feed cut off from the database waits before it fails again.
constexpr auto kRetryPause = std::chrono::seconds(1);

// Long enough for another transaction on the same row to end; short enough that a
// stuck one (a forgotten session holding a lock) shows as an error, not a hung relay.
// Every statement here takes milliseconds; one that runs for seconds is stuck too.
constexpr char kLockTimeout[] = "5s";
constexpr char kStatementTimeout[] = "15s";
// A relay starting while another migrates waits for it, for as long as a migration
// of a large audit table may take.
constexpr char kMigrationTimeout[] = "10min";

// Defaults the caller's conninfo may override: a database that does not answer
// fails the call within seconds, and a peer that vanished is noticed.
constexpr std::array<std::pair<const char*, const char*>, 6> kConnDefaults = {{
    {"connect_timeout", "5"},
    {"keepalives_idle", "15"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "15000"},
    {"application_name", "vq-relay"},
}};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;

// Where a connection goes, for errors: never the conninfo, which may hold a password.
std::string whereOf(PGconn* c) {
  const char* host = PQhost(c);
  const char* port = PQport(c);
  const char* db = PQdb(c);
  return fmt::format("postgres {}:{}/{}", host != nullptr ? host : "", port != nullptr ? port : "",
                     db != nullptr ? db : "");
}

// libpq's message for a connection, without its trailing newline.
std::string connMessage(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Connection and protocol failures keep libpq's message; statement failures only
// the server's primary message, never its detail, which quotes the row's values
// (a digest among them).
Error statementError(PGconn* c, const PGresult* r, std::string_view what) {
  if (r == nullptr || PQstatus(c) != CONNECTION_OK) {
    return Error(fmt::format("{}: {}", what, connMessage(c)), ErrorKind::reset);
  }
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string_view code = state != nullptr ? state : "";
  ErrorKind kind = ErrorKind::other;
  // lock_not_available (the lock timeout), query_canceled (a statement timeout).
  if (code == "55P03" || code == "57014") kind = ErrorKind::timeout;
  return Error(
      fmt::format("{}: {}", what, primary != nullptr ? primary : PQresStatus(PQresultStatus(r))),
      kind);
}

bool isUniqueViolation(const PGresult* r, std::string_view constraint) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* name = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  return state != nullptr && std::string_view(state) == "23505" && name != nullptr &&
         std::string_view(name) == constraint;
}

// The statements every connection prepares once, by their place in kSql.
enum Q : std::size_t {
  kAddOperator,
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
  kListNodes,
  kQueryCount,
};

constexpr std::array<const char*, kQueryCount> kSql = {
    // One statement: the id's row lock orders concurrent adds, and a name that is
    // taken undoes the id with the rest.
    "WITH next AS (UPDATE id_sequences SET last_id = last_id + 1 WHERE name = 'operators' "
    "RETURNING last_id) INSERT INTO operators (id, name, token_digest, admin, created_at) "
    "SELECT last_id, $1, $2, $3::boolean, $4::bigint FROM next RETURNING id",
    "SELECT " VQ_OPERATOR_COLUMNS " FROM operators ORDER BY id",
    "DELETE FROM operators WHERE name = $1",
    "SELECT " VQ_OPERATOR_COLUMNS " FROM operators WHERE token_digest = $1",
    "INSERT INTO peers (" VQ_PEER_COLUMNS
    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
    "SELECT " VQ_PEER_COLUMNS " FROM peers WHERE peer_id = $1",
    "SELECT " VQ_PEER_COLUMNS " FROM peers ORDER BY peer_id COLLATE \"C\"",
    "SELECT " VQ_PEER_COLUMNS " FROM peers WHERE operator_id = $1 ORDER BY peer_id COLLATE \"C\"",
    "UPDATE peers SET host_digest = $2, claimed_from = $3 "
    "WHERE peer_id = $1 AND host_digest = '' AND NOT revoked",
    "UPDATE peers SET session_active = TRUE, session_id = $2, session_seq = $3, last_seq = $3, "
    "ticket_cipher = $4, session_expires_at = $5 "
    "WHERE peer_id = $1 AND last_seq < $3 AND NOT revoked",
    "WITH changed AS (UPDATE peers SET session_active = FALSE, end_reason = $3 "
    "WHERE peer_id = $1 AND session_active AND session_id = $2 RETURNING peer_id) "
    "SELECT " VQ_NOTIFY_PEER " FROM changed",
    "WITH changed AS (UPDATE peers SET revoked = TRUE, session_active = FALSE "
    "WHERE peer_id = $1 AND NOT revoked RETURNING peer_id) "
    "SELECT " VQ_NOTIFY_PEER " FROM changed",
    "WITH changed AS (UPDATE peers SET session_active = FALSE, end_reason = $1 "
    "WHERE session_active RETURNING peer_id) SELECT peer_id, " VQ_NOTIFY_PEER " FROM changed",
    "INSERT INTO audit (" VQ_AUDIT_COLUMNS
    ") VALUES (nextval('audit_ids'), $1, $2, $3, $4, $5, $6)",
    "SELECT " VQ_AUDIT_COLUMNS " FROM (SELECT " VQ_AUDIT_COLUMNS
    " FROM audit ORDER BY id DESC LIMIT $1) AS newest ORDER BY id",
    "SELECT " VQ_AUDIT_COLUMNS " FROM (SELECT " VQ_AUDIT_COLUMNS
    " FROM audit WHERE peer_id = $2 ORDER BY id DESC LIMIT $1) AS newest ORDER BY id",
    // Not notified: no node acts on who holds a stream, they only read it when asked.
    "UPDATE peers SET stream_node = $3, stream_serial = $4 WHERE peer_id = $1 AND session_id = $2",
    "UPDATE peers SET stream_node = '', stream_serial = 0 "
    "WHERE peer_id = $1 AND stream_node = $2 AND stream_serial = $3",
    // One statement: the long-gone nodes go in the same commit as the beat.
    "WITH gone AS (DELETE FROM relay_nodes WHERE alive_until_ms < $3 AND node_id <> $1) "
    "INSERT INTO relay_nodes (node_id, alive_until_ms) VALUES ($1, $2) "
    "ON CONFLICT (node_id) DO UPDATE SET alive_until_ms = excluded.alive_until_ms",
    "SELECT node_id, alive_until_ms FROM relay_nodes ORDER BY node_id COLLATE \"C\"",
};

#undef VQ_PEER_COLUMNS
#undef VQ_AUDIT_COLUMNS
#undef VQ_OPERATOR_COLUMNS
#undef VQ_NOTIFY_PEER
#undef VQ_PEER_CHANNEL

// The parameters of one statement, as text.
class Params {
 public:
  Params& Add(std::string_view v) {
    if (v.find('\0') != std::string_view::npos) nul_ = true;
    values_.emplace_back(v);
    return *this;
  }
  Params& Add(std::int64_t v) { return Add(std::to_string(v)); }
  Params& Add(bool v) { return Add(std::string_view(v ? "true" : "false")); }
  Params& Add(WallTime t) { return Add(toUnix(t)); }
  // Without these a string literal would go to Add(bool).
  Params& Add(const char* v) { return Add(std::string_view(v)); }
  Params& Add(const std::string& v) { return Add(std::string_view(v)); }

  bool HasNul() const { return nul_; }
  std::vector<const char*> Pointers() const {
    std::vector<const char*> out;
    out.reserve(values_.size());
    for (const std::string& v : values_) out.push_back(v.c_str());
    return out;
  }
  int Count() const { return static_cast<int>(values_.size()); }

 private:
  std::vector<std::string> values_;
  bool nul_ = false;
};

// A finished statement's rows.
class Rows {
 public:
  explicit Rows(PgResult r) : r_(std::move(r)) {}

  int Count() const { return PQntuples(r_.get()); }
  // Rows an INSERT, UPDATE or DELETE changed.
  std::int64_t Changed() const {
    std::int64_t n = 0;
    const char* s = PQcmdTuples(r_.get());
    std::from_chars(s, s + std::char_traits<char>::length(s), n);
    return n;
  }

  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  std::int64_t Int(int row, int col) const {
    const char* s = PQgetvalue(r_.get(), row, col);
    std::int64_t v = 0;
    std::from_chars(s, s + PQgetlength(r_.get(), row, col), v);
    return v;
  }
  bool Bool(int row, int col) const { return PQgetvalue(r_.get(), row, col)[0] == 't'; }
  WallTime Time(int row, int col) const { return fromUnix(Int(row, col)); }

  // One row's columns by place alone, as the readers of rows.h take them.
  class Row {
   public:
    Row(const Rows& rows, int row) : rows_(rows), row_(row) {}
    std::string Text(int col) const { return rows_.Text(row_, col); }
    std::int64_t Int(int col) const { return rows_.Int(row_, col); }
    bool Bool(int col) const { return rows_.Bool(row_, col); }
    WallTime Time(int col) const { return rows_.Time(row_, col); }

   private:
    const Rows& rows_;
    int row_;
  };
  Row At(int row) const { return Row(*this, row); }

 private:
  PgResult r_;
};

void ignoreNotice(void*, const char*) {}

// Opens a connection with our defaults under the caller's conninfo, and with the
// session settings every connection needs.
Result<PgConn> connect(const std::string& conninfo) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kConnDefaults) {
    keys.push_back(k);
    values.push_back(v);
  }
  // Expanded in place: what it names overrides the defaults before it.
  keys.push_back("dbname");
  values.push_back(conninfo.c_str());
  // After it, so that it holds whatever the conninfo says: every text is UTF-8.
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn c(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!c) return Error("postgres: out of memory", ErrorKind::other);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    return Error(fmt::format("{}: connect: {}", whereOf(c.get()), connMessage(c.get())),
                 ErrorKind::refused);
  }
  // libpq prints notices (a FATAL from a server shutting down among them) to stderr.
  PQsetNoticeProcessor(c.get(), ignoreNotice, nullptr);
  // A server tuned for speed may acknowledge commits before their log is written
  // (synchronous_commit off), which a crash then loses: this store's callers were
  // told their change was made. Any other level keeps a commit on this server.
  PgResult r(PQexec(c.get(), fmt::format("SET lock_timeout = '{}'; SET statement_timeout = '{}'; "
                                         "SELECT set_config('synchronous_commit', 'on', false) "
                                         "WHERE current_setting('synchronous_commit') = 'off'",
                                         kLockTimeout, kStatementTimeout)
                                 .c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    return statementError(c.get(), r.get(), whereOf(c.get()) + ": session settings");
  }
  return c;
}

// Reads what the server sent while the connection was idle, which is either
// nothing or the news that it ended the connection (a restart, an administrator).
bool stillUsable(PGconn* c) {
  // A few rounds: the server's last message and the end of the stream may come
  // in two reads.
  for (int i = 0; i < 4; ++i) {
    if (PQstatus(c) != CONNECTION_OK) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) break;
    if (PQconsumeInput(c) == 0) return false;
  }
  return PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
}

// One connection and the statements prepared on it. Not for two threads at once.
class Conn {
 public:
  explicit Conn(PgConn c) : c_(std::move(c)) {}

  PGconn* get() const { return c_.get(); }

  // Runs a prepared statement. On failure `failed` (when given) gets the server's
  // result, for the caller to recognise a constraint.
  Result<Rows> Run(Q q, const Params& params, PgResult* failed = nullptr) {
    if (params.HasNul()) {
      return Error("a text holding a NUL byte cannot be stored in PostgreSQL");
    }
    if (!prepared_[q]) {
      PgResult r(PQprepare(get(), name(q).c_str(), kSql[q], 0, nullptr));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        return statementError(get(), r.get(), fmt::format("prepare {}", kSql[q]));
      }
      prepared_[q] = true;
    }
    std::vector<const char*> values = params.Pointers();
    PgResult r(
        PQexecPrepared(get(), name(q).c_str(), params.Count(), values.data(), nullptr, nullptr, 0));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      Error e = statementError(get(), r.get(), kSql[q]);
      if (failed != nullptr) *failed = std::move(r);
      return e;
    }
    return Rows(std::move(r));
  }

  // Statements without parameters (transaction control, migrations).
  Status Exec(std::string_view sql, std::string_view what) {
    PgResult r(PQexec(get(), std::string(sql).c_str()));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      return statementError(get(), r.get(), what);
    return Ok();
  }
  // A statement run once, with parameters.
  Result<Rows> Query(const char* sql, const Params& params) {
    std::vector<const char*> values = params.Pointers();
    PgResult r(
        PQexecParams(get(), sql, params.Count(), nullptr, values.data(), nullptr, nullptr, 0));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return statementError(get(), r.get(), sql);
    return Rows(std::move(r));
  }

  // After a failure inside a transaction; a broken connection is dropped anyway.
  void Rollback() {
    if (PQstatus(get()) == CONNECTION_OK && PQtransactionStatus(get()) != PQTRANS_IDLE) {
      PgResult r(PQexec(get(), "ROLLBACK"));
    }
  }

 private:
  static std::string name(Q q) { return fmt::format("vq{}", static_cast<int>(q)); }

  PgConn c_;
  std::array<bool, kQueryCount> prepared_{};
};

// The body of a transaction: committed when it succeeds, rolled back when it fails.
template <typename T, typename F>
Result<T> inTransaction(Conn& c, F&& body) {
  VQ_TRY(c.Exec("BEGIN", "begin"));
  Result<T> r = body();
  if (!r) {
    c.Rollback();
    return r;
  }
  if (Status st = c.Exec("COMMIT", "commit"); !st) {
    c.Rollback();
    return st.error();
  }
  return r;
}

// Brings the database to the newest schema in one transaction, under the migration
// lock, so that relays starting together migrate it once and none sees it half made.
Status migrate(Conn& c) {
  return inTransaction<void>(c, [&]() -> Status {
    VQ_TRY(c.Exec(fmt::format("SET LOCAL lock_timeout = '{0}'; SET LOCAL statement_timeout = '{0}'",
                              kMigrationTimeout),
                  "migration time-outs"));
    VQ_TRY(c.Query("SELECT pg_advisory_xact_lock($1)", Params().Add(kMigrationLock)));
    // The tables go to the connection's current schema (the search_path's first).
    VQ_ASSIGN_OR_RETURN(
        Rows tables,
        c.Query("SELECT COUNT(*), COUNT(*) FILTER (WHERE tablename = 'schema_version') "
                "FROM pg_catalog.pg_tables WHERE schemaname = current_schema()",
                Params()));
    if (tables.Int(0, 1) == 0) {
      // Tables without a schema_version are another program's: adding ours beside
      // them would hide the mistake.
      if (tables.Int(0, 0) != 0) return Error("a database of another program (no schema_version)");
      VQ_TRY(c.Exec(kSchemaVersionTable, "create schema_version"));
    }
    VQ_ASSIGN_OR_RETURN(Rows current,
                        c.Query("SELECT COALESCE(MAX(version), 0) FROM schema_version", Params()));
    VQ_ASSIGN_OR_RETURN(std::span<const Migration> pending, pendingMigrations(current.Int(0, 0)));
    const std::int64_t now = toUnix(std::chrono::system_clock::now());
    for (const Migration& m : pending) {
      VQ_TRY(c.Exec(m.sql, fmt::format("migrate to schema version {}", m.version)));
      if (!m.postgres_only.empty()) {
        VQ_TRY(c.Exec(m.postgres_only, fmt::format("migrate to schema version {}", m.version)));
      }
      VQ_TRY(c.Query("INSERT INTO schema_version (version, applied_at) VALUES ($1, $2)",
                     Params().Add(static_cast<std::int64_t>(m.version)).Add(now)));
    }
    return Ok();
  });
}

using Pool = ConnPool<Conn>;

// About the relay's I/O threads; each connection is a server process.
constexpr int kMaxConns = 8;

Pool::Engine poolEngine(std::string conninfo) {
  Pool::Engine e;
  e.open = [conninfo = std::move(conninfo)]() -> Result<std::unique_ptr<Conn>> {
    auto c = connect(conninfo);
    if (!c) return c.error();
    return std::make_unique<Conn>(std::move(*c));
  };
  e.usable_when_taken = [](Conn& c) { return stillUsable(c.get()); };
  // A connection left broken or inside a transaction serves no other call.
  e.usable_when_returned = [](Conn& c) {
    return PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE;
  };
  return e;
}

// Its own connection, which LISTENs; the pool's connections are shared by calls and
// would hand the notices to whichever call came next.
class PostgresChangeFeed final : public ChangeFeed {
 public:
  PostgresChangeFeed(std::string conninfo, PgConn conn, int wake_fd)
      : conninfo_(std::move(conninfo)), conn_(std::move(conn)), wake_fd_(wake_fd) {}
  ~PostgresChangeFeed() override { ::close(wake_fd_); }

  static Result<PgConn> Listen(const std::string& conninfo) {
    VQ_ASSIGN_OR_RETURN(PgConn c, connect(conninfo));
    PgResult r(PQexec(c.get(), fmt::format("LISTEN {}", kChannel).c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      return statementError(c.get(), r.get(), whereOf(c.get()) + ": listen");
    }
    return c;
  }

  Result<PeerChanges> Wait(std::chrono::steady_clock::time_point deadline) override {
    PeerChanges out;
    if (!conn_) {
      // Cut off before: whatever was sent meanwhile is lost, so everything counts
      // as changed once the notices flow again.
      auto conn = Listen(conninfo_);
      if (!conn) {
        pause(deadline);
        return conn.error();
      }
      conn_ = std::move(*conn);
      out.all = true;
      return out;
    }
    std::set<std::string> ids;
    for (;;) {
      if (PQconsumeInput(conn_.get()) == 0) return lost();
      while (PGnotify* n = PQnotifies(conn_.get())) {
        std::string id = n->extra;
        PQfreemem(n);
        if (id.empty()) {
          out.all = true;
        } else {
          ids.insert(std::move(id));
        }
      }
      if (out.all || !ids.empty()) break;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p[2] = {{PQsocket(conn_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      int rc = ::poll(p, 2, timeout);
      if (rc < 0 && errno != EINTR) return lost();
      if ((p[1].revents & POLLIN) != 0) {
        std::uint64_t v = 0;
        (void)::read(wake_fd_, &v, sizeof v);
        return out;
      }
    }
    if (!out.all) out.peer_ids.assign(ids.begin(), ids.end());
    return out;
  }

  void Interrupt() override {
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

 private:
  // While the database stays away, a caller that loops on Wait would otherwise
  // try again at once, for ever.
  void pause(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(deadline, std::chrono::steady_clock::now() + kRetryPause) -
        std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{wake_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) == 1) {
      std::uint64_t v = 0;
      (void)::read(wake_fd_, &v, sizeof v);
    }
  }

  Error lost() {
    Error e(fmt::format("{}: change notices: {}", whereOf(conn_.get()), connMessage(conn_.get())),
            ErrorKind::reset);
    conn_.reset();
    return e;
  }

  const std::string conninfo_;
  PgConn conn_;
  const int wake_fd_;
};

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string conninfo, std::unique_ptr<Conn> conn)
      : conninfo_(conninfo), pool_(kMaxConns, poolEngine(std::move(conninfo)), std::move(conn)) {}

  Result<Operator> AddOperator(const std::string& name, const std::string& token_digest,
                               bool admin) override {
    Operator op;
    op.name = name;
    op.admin = admin;
    op.created_at = fromUnix(toUnix(std::chrono::system_clock::now()));
    VQ_ASSIGN_OR_RETURN(Pool::Lease lease, pool_.Take());
    PgResult failed;
    auto rows = (*lease).Run(
        kAddOperator, Params().Add(name).Add(token_digest).Add(admin).Add(op.created_at), &failed);
    if (!rows) {
      if (failed && isUniqueViolation(failed.get(), "operators_name_key")) {
        return Error::Wrap(fmt::format("operator {}: %w", name), ErrExists);
      }
      return rows.error();
    }
    if (rows->Count() != 1) return Error("next operator id: no sequence row");
    op.id = rows->Int(0, 0);
    return op;
  }

  Result<std::vector<Operator>> ListOperators() override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kListOperators, Params()));
    std::vector<Operator> out;
    for (int i = 0; i < rows.Count(); ++i) out.push_back(readOperator(rows.At(i)));
    return out;
  }

  Status RemoveOperator(const std::string& name) override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kDeleteOperator, Params().Add(name)));
    if (rows.Changed() == 0) {
      return Error(fmt::format("operator {}: no such operator", name), ErrorKind::not_found);
    }
    return Ok();
  }

  Result<std::optional<Operator>> OperatorByTokenDigest(const std::string& digest) override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kOperatorByDigest, Params().Add(digest)));
    if (rows.Count() == 0) return std::optional<Operator>();
    return std::optional<Operator>(readOperator(rows.At(0)));
  }

  Status AddPeer(const Peer& p) override {
    Params params;
    params.Add(p.peer_id).Add(p.operator_id).Add(p.claim_digest).Add(p.invite_expires_at);
    params.Add(p.host_digest).Add(p.claimed_from).Add(p.revoked).Add(p.last_seq);
    params.Add(p.session_active).Add(p.session_id).Add(p.session_seq).Add(p.ticket_cipher);
    params.Add(p.session_expires_at).Add(p.end_reason).Add(p.stream_node).Add(p.stream_serial);
    VQ_ASSIGN_OR_RETURN(Pool::Lease lease, pool_.Take());
    PgResult failed;
    auto rows = (*lease).Run(kInsertPeer, params, &failed);
    if (!rows) {
      if (failed && isUniqueViolation(failed.get(), "peers_pkey")) {
        return Error::Wrap(fmt::format("peer {}: %w", p.peer_id), ErrExists);
      }
      return rows.error();
    }
    return Ok();
  }

  Result<std::optional<Peer>> GetPeer(const std::string& peer_id) override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kGetPeer, Params().Add(peer_id)));
    if (rows.Count() == 0) return std::optional<Peer>();
    return std::optional<Peer>(readPeer(rows.At(0)));
  }

  Result<std::vector<Peer>> ListPeers(std::optional<std::int64_t> operator_id) override {
    Params params;
    if (operator_id) params.Add(*operator_id);
    VQ_ASSIGN_OR_RETURN(Rows rows, run(operator_id ? kListPeersOf : kListPeers, params));
    std::vector<Peer> out;
    for (int i = 0; i < rows.Count(); ++i) out.push_back(readPeer(rows.At(i)));
    return out;
  }

  Result<bool> ClaimPeer(const std::string& peer_id, const std::string& host_digest,
                         const std::string& from) override {
    // An empty digest would leave the peer claimable while saying it was claimed.
    if (host_digest.empty()) return Error("claim: empty host digest");
    VQ_ASSIGN_OR_RETURN(Rows rows,
                        run(kClaimPeer, Params().Add(peer_id).Add(host_digest).Add(from)));
    return rows.Changed() == 1;
  }

  Result<bool> StartSession(const std::string& peer_id, const std::string& session_id,
                            std::int64_t seq, const std::string& ticket_cipher,
                            WallTime expires_at) override {
    VQ_ASSIGN_OR_RETURN(
        Rows rows,
        run(kStartSession,
            Params().Add(peer_id).Add(session_id).Add(seq).Add(ticket_cipher).Add(expires_at)));
    return rows.Changed() == 1;
  }

  Result<bool> EndSession(const std::string& peer_id, const std::string& session_id,
                          const std::string& reason) override {
    // The statement selects one row per row it changed.
    VQ_ASSIGN_OR_RETURN(Rows rows,
                        run(kEndSession, Params().Add(peer_id).Add(session_id).Add(reason)));
    return rows.Count() == 1;
  }

  Result<bool> RevokePeer(const std::string& peer_id) override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kRevokePeer, Params().Add(peer_id)));
    return rows.Count() == 1;
  }

  Result<std::vector<std::string>> EndAllSessions(const std::string& reason) override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kEndAllSessions, Params().Add(reason)));
    std::vector<std::string> ended;
    for (int i = 0; i < rows.Count(); ++i) ended.push_back(rows.Text(i, 0));
    std::sort(ended.begin(), ended.end());
    return ended;
  }

  Result<bool> HoldStream(const std::string& peer_id, const std::string& session_id,
                          const std::string& node, std::int64_t serial) override {
    VQ_ASSIGN_OR_RETURN(
        Rows rows, run(kHoldStream, Params().Add(peer_id).Add(session_id).Add(node).Add(serial)));
    return rows.Changed() == 1;
  }

  Status ReleaseStream(const std::string& peer_id, const std::string& node,
                       std::int64_t serial) override {
    VQ_TRY(run(kReleaseStream, Params().Add(peer_id).Add(node).Add(serial)));
    return Ok();
  }

  Status NodeHeartbeat(const std::string& node, WallTime alive_until,
                       WallTime forget_before) override {
    VQ_TRY(run(kNodeHeartbeat,
               Params().Add(node).Add(toUnixMs(alive_until)).Add(toUnixMs(forget_before))));
    return Ok();
  }

  Result<std::vector<NodeBeat>> ListNodes() override {
    VQ_ASSIGN_OR_RETURN(Rows rows, run(kListNodes, Params()));
    std::vector<NodeBeat> out;
    for (int i = 0; i < rows.Count(); ++i) {
      out.push_back(NodeBeat{rows.Text(i, 0), fromUnixMs(rows.Int(i, 1))});
    }
    return out;
  }

  Status AppendAudit(const AuditEntry& e) override {
    Params params;
    params.Add(e.at).Add(e.event).Add(e.peer_id).Add(e.actor).Add(e.address).Add(e.detail);
    VQ_TRY(run(kAppendAudit, params));
    return Ok();
  }

  Result<std::vector<AuditEntry>> ListAudit(std::size_t limit,
                                            const std::string& peer_id) override {
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    Params params;
    params.Add(static_cast<std::int64_t>(std::min(limit, kMax)));
    if (!peer_id.empty()) params.Add(peer_id);
    VQ_ASSIGN_OR_RETURN(Rows rows, run(peer_id.empty() ? kListAudit : kListAuditOf, params));
    std::vector<AuditEntry> out;
    for (int i = 0; i < rows.Count(); ++i) out.push_back(readAudit(rows.At(i)));
    return out;
  }

  Result<std::unique_ptr<ChangeFeed>> WatchPeers() override {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error(fmt::format("eventfd: {}", std::strerror(errno)));
    auto conn = PostgresChangeFeed::Listen(conninfo_);
    if (!conn) {
      ::close(wake);
      return conn.error();
    }
    return std::unique_ptr<ChangeFeed>(
        std::make_unique<PostgresChangeFeed>(conninfo_, std::move(*conn), wake));
  }

 private:
  Result<Rows> run(Q q, const Params& params) {
    VQ_ASSIGN_OR_RETURN(Pool::Lease lease, pool_.Take());
    return (*lease).Run(q, params);
  }

  const std::string conninfo_;
  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgres(const std::string& conninfo) {
  VQ_ASSIGN_OR_RETURN(PgConn pg, connect(conninfo));
  const std::string where = whereOf(pg.get());
  auto conn = std::make_unique<Conn>(std::move(pg));
  if (Status st = migrate(*conn); !st) return Error::Wrap(where + ": %w", st.error());
  return std::unique_ptr<Store>(std::make_unique<PostgresStore>(conninfo, std::move(conn)));
}

}  // namespace vq::relay::store
