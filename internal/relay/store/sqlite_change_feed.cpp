// SQLite tells no one of a commit. What it does keep is PRAGMA data_version: on a
// connection that writes nothing itself it changes exactly when another connection
// (of any process) committed. The feed reads it every kPollInterval on a connection
// of its own; a read is a few microseconds and touches no table.
//
// It cannot say which rows changed, so a change is reported as `all`; every write
// counts, audit entries included, so a relay that holds many peers while it writes
// all the time re-reads at most once per interval.
#include "internal/relay/store/sqlite_change_feed.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "internal/base/mutex.h"

namespace vq::relay::store {
namespace {

// Within the few seconds in which the relay's own commands (a revocation, an end of
// every session) are to reach its hosts.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

class SqliteChangeFeed final : public ChangeFeed {
 public:
  explicit SqliteChangeFeed(std::string path) : path_(std::move(path)) {}
  ~SqliteChangeFeed() override { sqlite3_close_v2(db_); }
  SqliteChangeFeed(const SqliteChangeFeed&) = delete;
  SqliteChangeFeed& operator=(const SqliteChangeFeed&) = delete;

  // Opens the connection and takes the version that later reports compare with.
  Status Start() {
    VQ_ASSIGN_OR_RETURN(last_, readVersion());
    return Ok();
  }

  Result<PeerChanges> Wait(std::chrono::steady_clock::time_point deadline) override {
    PeerChanges out;
    if (db_ == nullptr) {
      // Failed before: what changed meanwhile is unknown.
      auto v = readVersion();
      if (!v) {
        // A caller that loops on Wait would otherwise try again at once, for ever.
        MutexLock lock(mu_);
        if (cv_.WaitUntil(mu_, std::min(deadline, std::chrono::steady_clock::now() + kPollInterval),
                          [this]() VQ_REQUIRES(mu_) { return interrupted_; })) {
          interrupted_ = false;
        }
        return v.error();
      }
      last_ = *v;
      out.all = true;
      return out;
    }
    for (;;) {
      VQ_ASSIGN_OR_RETURN(std::int64_t v, readVersion());
      if (v != last_) {
        last_ = v;
        out.all = true;
        return out;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return out;
      MutexLock lock(mu_);
      if (cv_.WaitUntil(mu_, std::min(deadline, now + kPollInterval),
                        [this]() VQ_REQUIRES(mu_) { return interrupted_; })) {
        interrupted_ = false;
        return out;
      }
    }
  }

  void Interrupt() override {
    MutexLock lock(mu_);
    interrupted_ = true;
    cv_.NotifyAll();
  }

 private:
  Result<std::int64_t> readVersion() {
    if (db_ == nullptr) {
      int rc =
          sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      if (rc != SQLITE_OK) return fail("open");
    }
    sqlite3_stmt* stmt = nullptr;
    std::int64_t v = 0;
    bool ok = sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (!ok) return fail("data_version");
    return v;
  }

  // The connection is opened afresh by the next call.
  Error fail(std::string_view what) {
    Error e(fmt::format("{}: change feed: {}: {}", path_, what,
                        db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return e;
  }

  const std::string path_;
  // Used by the thread in Wait only.
  sqlite3* db_ = nullptr;
  std::int64_t last_ = 0;

  Mutex mu_;
  CondVar cv_;
  bool interrupted_ VQ_GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::unique_ptr<ChangeFeed>> watchSQLite(const std::string& path) {
  auto feed = std::make_unique<SqliteChangeFeed>(path);
  VQ_TRY(feed->Start());
  return std::unique_ptr<ChangeFeed>(std::move(feed));
}

}  // namespace vq::relay::store
