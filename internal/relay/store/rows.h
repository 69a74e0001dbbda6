// What both engines' stores say alike about a row: the columns each record is read
// from, in their order, and how a row becomes the record. The column lists and the
// readers below go together: a column moved in one moves in the other here, for
// every engine at once. Internal to this module.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/relay/store/store.h"

// The columns of a peer and of an audit entry, in the order the readers take them;
// macros so that they join the statements' text at compile time.
#define VQ_PEER_COLUMNS                                                                \
  "peer_id, operator_id, claim_digest, invite_expires_at, host_digest, claimed_from, " \
  "revoked, last_seq, session_active, session_id, session_seq, ticket_cipher, "        \
  "session_expires_at, end_reason, stream_node, stream_serial"
#define VQ_AUDIT_COLUMNS "id, at, event, peer_id, actor, address, detail"
// An operator's, as the statements that list and find operators select them.
#define VQ_OPERATOR_COLUMNS "id, name, admin, created_at"

namespace vq::relay::store {

// Times are stored as whole seconds since the Unix epoch.
inline std::int64_t toUnix(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline WallTime fromUnix(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }
// A node's heartbeat, whose interval may be well under a second, to the millisecond.
inline std::int64_t toUnixMs(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline WallTime fromUnixMs(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// `R` reads one row's columns by their place: Int, Text, Bool and Time.
template <typename R>
Operator readOperator(const R& r) {
  Operator op;
  op.id = r.Int(0);
  op.name = r.Text(1);
  op.admin = r.Bool(2);
  op.created_at = r.Time(3);
  return op;
}

template <typename R>
Peer readPeer(const R& r) {
  Peer p;
  p.peer_id = r.Text(0);
  p.operator_id = r.Int(1);
  p.claim_digest = r.Text(2);
  p.invite_expires_at = r.Time(3);
  p.host_digest = r.Text(4);
  p.claimed_from = r.Text(5);
  p.revoked = r.Bool(6);
  p.last_seq = r.Int(7);
  p.session_active = r.Bool(8);
  p.session_id = r.Text(9);
  p.session_seq = r.Int(10);
  p.ticket_cipher = r.Text(11);
  p.session_expires_at = r.Time(12);
  p.end_reason = r.Text(13);
  p.stream_node = r.Text(14);
  p.stream_serial = r.Int(15);
  return p;
}

template <typename R>
AuditEntry readAudit(const R& r) {
  AuditEntry e;
  e.id = r.Int(0);
  e.at = r.Time(1);
  e.event = r.Text(2);
  e.peer_id = r.Text(3);
  e.actor = r.Text(4);
  e.address = r.Text(5);
  e.detail = r.Text(6);
  return e;
}

}  // namespace vq::relay::store
