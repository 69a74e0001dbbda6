// The SQLite store's ChangeFeed, kept apart from the store itself.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/relay/store/store.h"

namespace vq::relay::store {

// A feed on the database file at `path` that reports `all` whenever any connection
// (of this process or another) committed since the last report.
Result<std::unique_ptr<ChangeFeed>> watchSQLite(const std::string& path);

}  // namespace vq::relay::store
