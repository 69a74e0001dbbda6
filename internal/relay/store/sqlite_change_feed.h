// The SQLite store's ChangeFeed, kept apart from the store itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/result.h"
#include "internal/relay/store/store.h"

namespace vq::relay::store {

// A number that changes whenever some other store committed to the database.
using CommitVersion = std::function<Result<std::int64_t>()>;

// A feed that reports `all` whenever `version` changed since the last report (and
// after a failed read of it). `version` must outlive the feed.
Result<std::unique_ptr<ChangeFeed>> watchSQLite(CommitVersion version);

}  // namespace vq::relay::store
