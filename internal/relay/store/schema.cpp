#include "internal/relay/store/schema.h"

#include <fmt/format.h>

namespace vq::relay::store {

const std::string_view kSchemaVersionTable = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
  version BIGINT NOT NULL PRIMARY KEY,
  applied_at BIGINT NOT NULL
)
)sql";

namespace {

// Version 1, the first release.
//
// Operator ids come from id_sequences rather than MAX(id) + 1: an operator's peers
// keep its id after the operator is removed, and a reused id would hand them to the
// next operator added. Audit entries are never removed from the top, so MAX(id) + 1
// serves them on SQLite (in one statement, without a second table to update), where
// one writer at a time is the rule anyway. Not on PostgreSQL: there MAX(id) + 1
// needs a lock held until the commit is on disk, which queues the appends of every
// relay behind one another's log flush (an 8-thread run: p99 36 ms per append).
// Its ids come from a sequence, audit_ids, which hands out numbers without a lock;
// two appends may then commit in the other order than their ids.
//
// peers holds the current (or last) session in the peer's own row: one session per
// peer at a time, and every conditional write is one UPDATE of one row.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE id_sequences (
  name TEXT NOT NULL PRIMARY KEY,
  last_id BIGINT NOT NULL
);
INSERT INTO id_sequences (name, last_id) VALUES ('operators', 0);

CREATE TABLE operators (
  id BIGINT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  token_digest TEXT NOT NULL UNIQUE,
  admin BOOLEAN NOT NULL,
  created_at BIGINT NOT NULL
);

CREATE TABLE peers (
  peer_id TEXT NOT NULL PRIMARY KEY,
  operator_id BIGINT NOT NULL,
  claim_digest TEXT NOT NULL,
  invite_expires_at BIGINT NOT NULL,
  host_digest TEXT NOT NULL,
  claimed_from TEXT NOT NULL,
  revoked BOOLEAN NOT NULL,
  last_seq BIGINT NOT NULL,
  session_active BOOLEAN NOT NULL,
  session_id TEXT NOT NULL,
  session_seq BIGINT NOT NULL,
  ticket_cipher TEXT NOT NULL,
  session_expires_at BIGINT NOT NULL
);
CREATE INDEX peers_by_operator ON peers (operator_id);

CREATE TABLE audit (
  id BIGINT NOT NULL PRIMARY KEY,
  at BIGINT NOT NULL,
  event TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  address TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX audit_by_peer ON audit (peer_id, id);
)sql";

// Version 2: what a fleet's nodes must agree on.
//
// end_reason: why a session ended, so that every node tells the host the same
// "end" whichever node (or command) ended it.
//
// stream_node and stream_serial: which node holds the host's event stream, and
// relay_nodes: until when each node is known to run (a heartbeat every few seconds,
// not a write per ping per host). A host is online while its row names a node whose
// heartbeat is still good; a node that is killed stops renewing it, and its hosts
// stop counting as online when it runs out. Times there are milliseconds since the
// Unix epoch: a heartbeat may come more often than once a second.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE peers ADD COLUMN end_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE peers ADD COLUMN stream_node TEXT NOT NULL DEFAULT '';
ALTER TABLE peers ADD COLUMN stream_serial BIGINT NOT NULL DEFAULT 0;

CREATE TABLE relay_nodes (
  node_id TEXT NOT NULL PRIMARY KEY,
  alive_until_ms BIGINT NOT NULL
);
)sql";

constexpr Migration kMigrations[] = {
    {1, kVersion1, "CREATE SEQUENCE audit_ids AS BIGINT"},
    {2, kVersion2},
};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

Result<std::span<const Migration>> pendingMigrations(std::int64_t current) {
  const std::span<const Migration> all = migrations();
  const int newest = all.back().version;
  if (current > newest) {
    return Error(fmt::format(
        "schema version {} is newer than this program's {}: it was written by a newer relay",
        current, newest));
  }
  std::size_t first = 0;
  while (first < all.size() && all[first].version <= current) ++first;
  return all.subspan(first);
}

}  // namespace vq::relay::store
