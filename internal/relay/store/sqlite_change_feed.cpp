// SQLite tells no one of a commit. What it does keep is PRAGMA data_version: on a
// connection it changes exactly when another connection (of any process) committed.
// Read on the store's own writer, it changes for other stores' commits only (other
// relays on the same file, the relay's commands run on its state folder); the feed
// reads it every kPollInterval, a few microseconds that touch no table.
//
// It cannot say which rows changed, so a change is reported as `all`.
#include "internal/relay/store/sqlite_change_feed.h"

#include <chrono>

#include "internal/base/mutex.h"

namespace vq::relay::store {
namespace {

// Within the few seconds in which the relay's own commands (a revocation, an end of
// every session) are to reach its hosts.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

class SqliteChangeFeed final : public ChangeFeed {
 public:
  explicit SqliteChangeFeed(CommitVersion version) : version_(std::move(version)) {}

  // Takes the version that later reports compare with.
  Status Start() {
    VQ_ASSIGN_OR_RETURN(last_, version_());
    return Ok();
  }

  Result<PeerChanges> Wait(std::chrono::steady_clock::time_point deadline) override {
    PeerChanges out;
    for (;;) {
      auto v = version_();
      if (!v) {
        // What changed meanwhile is unknown: the next version read is reported as `all`.
        failed_ = true;
        // A caller that loops on Wait would otherwise try again at once, for ever.
        pause(std::min(deadline, std::chrono::steady_clock::now() + kPollInterval));
        return v.error();
      }
      if (*v != last_ || failed_) {
        last_ = *v;
        failed_ = false;
        out.all = true;
        return out;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return out;
      if (pause(std::min(deadline, now + kPollInterval))) return out;
    }
  }

  void Interrupt() override {
    MutexLock lock(mu_);
    interrupted_ = true;
    cv_.NotifyAll();
  }

 private:
  // Until `until` or an Interrupt (true, and the interrupt is taken).
  bool pause(std::chrono::steady_clock::time_point until) {
    MutexLock lock(mu_);
    if (!cv_.WaitUntil(mu_, until, [this]() VQ_REQUIRES(mu_) { return interrupted_; })) {
      return false;
    }
    interrupted_ = false;
    return true;
  }

  const CommitVersion version_;
  // Used by the thread in Wait only.
  std::int64_t last_ = 0;
  bool failed_ = false;

  Mutex mu_;
  CondVar cv_;
  bool interrupted_ VQ_GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::unique_ptr<ChangeFeed>> watchSQLite(CommitVersion version) {
  auto feed = std::make_unique<SqliteChangeFeed>(std::move(version));
  VQ_TRY(feed->Start());
  return std::unique_ptr<ChangeFeed>(std::move(feed));
}

}  // namespace vq::relay::store
