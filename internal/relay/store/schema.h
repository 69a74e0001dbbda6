// The relay's tables and the ordered migrations that build them, shared by every
// engine that fills the Store interface.
//
// The text sticks to what SQLite and PostgreSQL both read the same way: BIGINT, TEXT
// and BOOLEAN columns, explicit NOT NULL on every key, plain indexes, no engine's own
// row ids or AUTOINCREMENT (ids come from id_sequences, see there). Times are whole
// seconds since the Unix epoch. What one engine alone needs is a migration's
// postgres_only text, kept small: PostgreSQL's audit ids come from a sequence.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/result.h"

namespace vq::relay::store {

struct Migration {
  int version;           // 1, 2, ...: applied in this order, each once
  std::string_view sql;  // statements separated by ';'
  // What PostgreSQL alone needs of this version, run there after `sql` in the same
  // transaction; kept to what the other engine has no use for.
  std::string_view postgres_only = {};
};

// Every migration, oldest first; the last one's version is the current schema's.
std::span<const Migration> migrations();

// The migrations a database at schema version `current` (0: none yet) still needs,
// oldest first; an error for a database written by a newer program, which this one
// must not touch.
Result<std::span<const Migration>> pendingMigrations(std::int64_t current);

// The bookkeeping table that records each migration applied; made before the first.
extern const std::string_view kSchemaVersionTable;

}  // namespace vq::relay::store
