// What the relay keeps across restarts: operators, the peers they registered (with the
// current session of each) and the audit trail, behind one interface that more than
// one database engine fills.
//
// Every call is one transaction. A call that returns success has made its change
// durable against the process being killed at any moment after it returns. Tokens
// arrive here as digests only; nothing in this interface ever sees a token.
//
// Writes that depend on what is stored (a claim, a session start, an end, a
// revocation) are conditional: they change the row only while the condition named at
// each call still holds, and say whether they did, so that two requests racing on
// one peer (on one node or on several sharing a database) never both win. The caller
// decides what a refusal means and reads the row again when it needs the reason.
//
// Thread safety: a Store may be called from any thread, concurrently.
//
// Several relays sharing one database learn of each other's changes to a peer (an
// end or a revocation made on another node) through a ChangeFeed, where the engine
// has one: the row stays the truth, a change only says which rows to read again.
//
//   auto st = store::OpenSQLite(state_dir + "/relay.db");
//   if (!st) return st.error();
//   auto op = (*st)->AddOperator("wang", digest, /*admin=*/false);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vq::relay::store {

// Wall-clock times, kept to the whole second.
using WallTime = std::chrono::system_clock::time_point;

struct Operator {
  std::int64_t id = 0;
  std::string name;
  bool admin = false;  // sees and acts on every operator's peers
  WallTime created_at;
};

// One invitation, from its registration on, with its current session.
struct Peer {
  std::string peer_id;
  std::int64_t operator_id = 0;  // who registered it
  std::string claim_digest;
  WallTime invite_expires_at;
  std::string host_digest;   // empty until claimed
  std::string claimed_from;  // the client address of the claim
  bool revoked = false;
  std::int64_t last_seq = 0;  // the highest session number started so far

  // The current (or last) session; session_id is empty before the first start.
  bool session_active = false;
  std::string session_id;
  std::int64_t session_seq = 0;
  std::string ticket_cipher;
  WallTime session_expires_at;
  // Why the last session ended, as the "end" event that tells its host says it
  // ("stopped_by_operator", "server_shutdown", "expired"); empty for an end that
  // sends none (the host's own). Read only once the session has ended (a start
  // leaves it as it was). Every relay of a fleet
  // reads it here, so the host hears the same reason whichever ended it.
  std::string end_reason;

  // The fleet node holding the host's event stream ("" none, or a single relay that
  // does not say), and which of that node's streams it is: what tells every node
  // whether the host is online.
  std::string stream_node;
  std::int64_t stream_serial = 0;
};

// A fleet node's word that it is running: its streams count as held until then.
struct NodeBeat {
  std::string node_id;
  WallTime alive_until;  // kept to the millisecond
};

struct AuditEntry {
  std::int64_t id = 0;  // set by the store
  WallTime at;
  std::string event;    // "registered", "claimed", "session_started", "dialled", "ended",
                        // "revoked", "operator_added", "operator_removed"
  std::string peer_id;  // empty for operator events
  std::string actor;    // an operator's name, "host" or "relay"
  std::string address;  // the client address, where there is one
  std::string detail;   // free text of the relay's own making, never a token
};

// What a ChangeFeed reports: peers whose rows changed since the last report.
struct PeerChanges {
  // Any peer may have changed (the feed was cut off from the database and missed
  // what happened meanwhile, or its engine cannot say which rows changed): read
  // again every peer that matters.
  bool all = false;
  std::vector<std::string> peer_ids;  // sorted, each once

  bool empty() const { return !all && peer_ids.empty(); }
};

// Wake-ups for the changes that a relay holding a peer's event stream must act on,
// made through any store on the same database: other relays, the relay's own
// commands. Made by Store::WatchPeers; reports what
// committed after it was made, so read the rows you start from after making it.
//   - PostgreSQL reports each peer whose session an EndSession or EndAllSessions
//     ended or that RevokePeer revoked, as the change commits (not claims, starts
//     or audit entries).
//   - SQLite cannot say which rows changed: it reports `all` within half a second
//     of a commit through another store; the feed's own store's commits are not
//     reported (its relay acts on what it writes as it writes it).
// A relay runs one thread of its own (Wait blocks: not an I/O thread) that loops
// on Wait, and for each reported peer whose stream it holds reads the row again
// (GetPeer) and ends the stream if the session it serves is no longer the active
// one ("end" with "peer_revoked" when revoked); on `all`, it does that for every
// stream it holds. At its stop it calls Interrupt, then joins the thread.
//
// Threads: one thread calls Wait at a time; Interrupt may come from any thread.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;

  // Waits until changes are there, the deadline passes (nothing changed: empty) or
  // Interrupt is called (empty too). Fails when the database cannot be reached
  // (after a pause of about a second when it stays away, so a loop on Wait does
  // not spin); the next call tries again, and once it gets through it reports
  // `all`.
  virtual Result<PeerChanges> Wait(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the Wait in progress, or the next one, at once.
  virtual void Interrupt() = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Operators. AddOperator fails with ErrExists when the name is taken;
  // RemoveOperator with ErrorKind::not_found when there is no such operator.
  virtual Result<Operator> AddOperator(const std::string& name, const std::string& token_digest,
                                       bool admin) = 0;
  virtual Result<std::vector<Operator>> ListOperators() = 0;
  virtual Status RemoveOperator(const std::string& name) = 0;
  virtual Result<std::optional<Operator>> OperatorByTokenDigest(const std::string& digest) = 0;

  // Peers. AddPeer fails with ErrExists when the peer_id is taken.
  virtual Status AddPeer(const Peer& peer) = 0;
  virtual Result<std::optional<Peer>> GetPeer(const std::string& peer_id) = 0;
  // Every peer, or only those registered by one operator.
  virtual Result<std::vector<Peer>> ListPeers(std::optional<std::int64_t> operator_id) = 0;

  // Sets the host digest and the claim's address while the peer is unclaimed and not
  // revoked.
  virtual Result<bool> ClaimPeer(const std::string& peer_id, const std::string& host_digest,
                                 const std::string& from) = 0;
  // Makes this the peer's active session (replacing any other) while `seq` is above
  // last_seq and the peer is not revoked; last_seq becomes `seq`.
  virtual Result<bool> StartSession(const std::string& peer_id, const std::string& session_id,
                                    std::int64_t seq, const std::string& ticket_cipher,
                                    WallTime expires_at) = 0;
  // Ends the session while it is the peer's active one, recording `reason` as its
  // end_reason.
  virtual Result<bool> EndSession(const std::string& peer_id, const std::string& session_id,
                                  const std::string& reason = {}) = 0;
  // Marks the peer revoked and ends its session, while it is not revoked yet.
  virtual Result<bool> RevokePeer(const std::string& peer_id) = 0;
  // Ends every active session with `reason`; returns the peers whose session it
  // ended.
  virtual Result<std::vector<std::string>> EndAllSessions(const std::string& reason = {}) = 0;

  // Fleet nodes. HoldStream records that stream `serial` of `node` holds the event
  // stream of the peer's session `session_id`, while that is the peer's session
  // (false when it is not); ReleaseStream forgets it while the row still names that
  // very stream, so a stream that closed after its host moved to another node (or to
  // a newer stream of the same node) leaves the newer one's record alone. Both are
  // safe to repeat.
  virtual Result<bool> HoldStream(const std::string& peer_id, const std::string& session_id,
                                  const std::string& node, std::int64_t serial) = 0;
  virtual Status ReleaseStream(const std::string& peer_id, const std::string& node,
                               std::int64_t serial) = 0;
  // Sets the node's alive_until, and forgets nodes whose alive_until is before
  // `forget_before` (long gone: each start of a node may bring a new id).
  virtual Status NodeHeartbeat(const std::string& node, WallTime alive_until,
                               WallTime forget_before) = 0;
  virtual Result<std::vector<NodeBeat>> ListNodes() = 0;

  // The audit trail, oldest first within the newest `limit` entries.
  virtual Status AppendAudit(const AuditEntry& entry) = 0;
  virtual Result<std::vector<AuditEntry>> ListAudit(std::size_t limit,
                                                    const std::string& peer_id = {}) = 0;

  // A new feed of the ends and revocations of peers from now on, with a connection
  // of its own. Fails with ErrNoChangeFeed on an engine that has none.
  virtual Result<std::unique_ptr<ChangeFeed>> WatchPeers();
};

// A name or identifier that is taken; recognised with errors::Is.
extern const Error ErrExists;
// Store::WatchPeers on an engine without change notices; recognised with errors::Is.
extern const Error ErrNoChangeFeed;

// The SQLite store in one file (created with the schema on first open, migrated
// forward on later ones; 0600).
Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path);

// The store on a PostgreSQL database, shared by every relay given the same one.
// `conninfo` is libpq's ("host=db.internal dbname=vq user=vq" or a postgresql://
// URL); the schema is created or migrated forward on open, by one opener at a time.
// The database's own password, if any, comes from the conninfo or libpq's password
// file and is never part of an error.
Result<std::unique_ptr<Store>> OpenPostgres(const std::string& conninfo);

}  // namespace vq::relay::store
