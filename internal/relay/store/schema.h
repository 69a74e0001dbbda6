// The relay's tables and the ordered migrations that build them, shared by every
// engine that fills the Store interface.
//
// The text sticks to what SQLite and PostgreSQL both read the same way: BIGINT, TEXT
// and BOOLEAN columns, explicit NOT NULL on every key, plain indexes, no engine's own
// row ids or AUTOINCREMENT (ids come from id_sequences, see there). Times are whole
// seconds since the Unix epoch.
#pragma once

#include <span>
#include <string_view>

namespace vq::relay::store {

struct Migration {
  int version;           // 1, 2, ...: applied in this order, each once
  std::string_view sql;  // statements separated by ';'
};

// Every migration, oldest first; the last one's version is the current schema's.
std::span<const Migration> migrations();

// The bookkeeping table that records each migration applied; made before the first.
extern const std::string_view kSchemaVersionTable;

}  // namespace vq::relay::store
