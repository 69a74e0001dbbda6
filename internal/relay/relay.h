// vq-relay's server: the host API, the operator API and the admin listener, served
// by a few threads for every connection (Boost.Asio, C++20 coroutines; one strand
// per connection, no lock that all connections share).
//
//   relay::Options o;  o.state_dir = "/var/lib/vq-relay";
//   o.listeners = {{.host = "0.0.0.0", .port = 443}};
//   auto st = relay::store::OpenSQLite(o.state_dir + "/relay.db");
//   auto r = relay::Relay::Start(o, std::move(*st));   // listening when it returns
//   (*r)->Listeners()[0].url; (*r)->Listeners()[0].pin;
//   (*r)->Drain();   // SIGTERM: streams closed without "end", hosts come back later
//
// Host API (bearer: the host token registered by the claim):
//   POST /v1/host/claim           {peer_id, claim_token, host_token}
//   POST /v1/host/sessions/start  {peer_id, session_id, session_seq, ticket_cipher,
//                                  duration_seconds} -> {session_id, session_seq,
//                                  expires_at, remaining_seconds}
//   POST /v1/host/sessions/end    {peer_id, session_id}
//   GET  /v1/host/events?peer_id&session_id   text/event-stream: "ready" at once,
//                                  "ping" every ping_interval, "dial", "end"
//   GET  /v1/tunnel/host?peer_id&session_id&tunnel_id   Upgrade: velmoro-quist-tunnel-v1
// Operator API (bearer: an operator's token; an operator sees only the peers it
// registered, an admin sees all; another's peer answers as an unknown one):
//   POST /v1/operator/invitations {peer_id, claim_token, expires_at}
//   GET  /v1/operator/session?peer_id   {peer_id, session_id, session_seq,
//                                  ticket_cipher, expires_at, remaining_seconds, host_online}
//   GET  /v1/operator/peers       {"peers": [{peer_id, operator, state, ...}]}
//   POST /v1/operator/end         {peer_id}: "end" stopped_by_operator to the host
//   POST /v1/operator/revoke      {peer_id}: the peer is refused from now on
//   GET  /v1/tunnel/operator?peer_id   Upgrade; one "dial" to the host, 101 once it
//                                  dialled back, then the two legs spliced
// Admin listener (plain HTTP, loopback by default): GET /metrics, GET /healthz,
//   POST /v1/admin/recheck {"peer_ids": [...]}: the relay reads those peers' rows
//   again (all connected ones without a body) and acts on what changed: the
//   sub-commands that change the store directly (revoke, end-all) call it.
//
// Refusals are {"code": ...}: 400 bad_request, 401 unauthorized / unknown_peer /
// invalid_claim_token, 404 not_found / unknown_peer / unknown_tunnel,
// 405 method_not_allowed, 409 invite_already_claimed / peer_exists /
// stale_session_seq / too_many_tunnels, 410 invite_expired / session_not_active /
// peer_revoked, 413 / 431 too_large, 429 rate_limited (with Retry-After),
// 503 host_offline / unavailable, 504 host_dial_timeout.
//
// Revoking a peer closes its event stream without an "end" event: the host comes
// back at once and is answered 410 "peer_revoked", the refusal it takes for a
// withdrawn invitation (an "end" event has no reason it reads that way).
//
// What another relay (or a command) changes in the shared store reaches this one
// through the store's change feed, read on a thread of its own (feed.cpp): a
// revoked peer's stream closes, a session ended elsewhere ends here with the reason
// its row records ("stopped_by_operator" from an operator, "server_shutdown" from
// end-all, "expired"; none when the host ended it), the one the relay that ended it
// gives its own hosts.
//
// Store calls run on a small pool of their own, never on the I/O threads: a
// SQLite commit may wait for the disk for milliseconds, and an I/O thread that
// waits stalls every connection it serves (pings, dials).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/relay/identity.h"
#include "internal/relay/limits.h"
#include "internal/relay/store/store.h"

namespace vq::relay {

struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0: a free port
  // The identity kept in the state folder under this name ("" is the default one),
  // or given files.
  std::string identity;
  std::string cert_file;
  std::string key_file;
  // Off: plain HTTP, for a node behind a proxy that ends TLS with the pinned leaf
  // (the listener then has no identity of its own).
  bool tls = true;
  // Connections from these addresses (the proxy's) start with a PROXY protocol v2
  // header naming the client, whose address then counts for limits, caps and the
  // audit trail; from any other address the connection's own address counts. The
  // rate of new connections is not kept for the proxy's: it opens its own to each
  // node a client's requests go to, and keeps that rate for its clients itself.
  std::vector<std::string> proxy_from;
};

struct Limits {
  RateLimit new_connections{20, 200};         // per address
  RateLimit unauthenticated_requests{5, 60};  // per address
  std::size_t connections_per_address = 1024;
  std::size_t connections_total = 100000;  // also kept below the descriptor limit
  std::size_t head_bytes = 16 * 1024;
  std::size_t body_bytes = 64 * 1024;
  std::chrono::milliseconds handshake_time{10000};
  std::chrono::milliseconds head_time{10000};  // from a request's first byte
  std::chrono::milliseconds body_time{10000};
  std::chrono::milliseconds idle_time{90000};    // between requests
  std::chrono::milliseconds write_stall{30000};  // a reply or event not taken
  std::chrono::milliseconds tunnel_idle{3600000};
  int tunnels_per_session = 32;
};

struct Options {
  std::string state_dir;  // required
  std::vector<ListenerOptions> listeners = {ListenerOptions{}};
  std::string admin_host = "127.0.0.1";
  int admin_port = 9443;  // -1: no admin listener
  // What invitations carry ("https://relay.example:443"); its host goes into a made
  // certificate's names. Empty: the first listener's address.
  std::string public_url;
  int threads = 0;  // 0: one per core
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds dial_timeout{20000};
  std::chrono::seconds max_session{24 * 3600};
  Limits limits;
  // What the per-address rates refill on: the steady clock when null. A test that
  // must see an address refused holds the time still and moves it on itself.
  std::shared_ptr<Clock> limits_clock;
  // The store's engine, for the command that opens it: empty for SQLite in the
  // state folder, else a PostgreSQL conninfo ("postgresql://vq@db/vq") that every
  // node of a fleet shares. The relay itself is given the opened store.
  std::string database;
  // This run's name among the nodes sharing the store; empty for a relay alone,
  // which keeps who is online to itself and writes nothing for it. Given one, the
  // relay records in a peer's row that it holds the host's event stream (when the
  // stream opens and closes, never per ping) and renews its heartbeat row every
  // heartbeat_interval, good for three of them: every node then answers whether a
  // host is online alike, and the hosts of a node that was killed stop counting as
  // online once its heartbeat runs out. Every run of every node needs a name of its
  // own (`serve` makes one at each start when it is given a database), since rows
  // that a killed run left behind must not be taken for its successor's.
  std::string node_id;
  std::chrono::milliseconds heartbeat_interval{5000};
};

struct ListenerInfo {
  std::string url;  // https://HOST:PORT as bound (http:// without TLS)
  std::string pin;  // empty without TLS
  int port = 0;
};

// The identity of a listener: its files, or the one kept in the state folder under
// its name (made on first use, with localhost, 127.0.0.1, the public URL's host and
// the listening addresses in its names). `vq-relay pin` and serve share it.
Result<Identity> ListenerIdentity(const Options& o, const ListenerOptions& l);

class Relay {
 public:
  static Result<std::unique_ptr<Relay>> Start(const Options& options,
                                              std::shared_ptr<store::Store> store);
  virtual ~Relay() = default;

  virtual std::vector<ListenerInfo> Listeners() const = 0;
  // The URL invitations carry (public_url, or the first listener's).
  virtual std::string URL() const = 0;
  virtual std::string AdminURL() const = 0;  // empty without an admin listener
  // Stops listening, closes every event stream without "end" and every tunnel,
  // waits (bounded) for the connections to go and joins the threads. Idempotent;
  // the destructor does it too.
  virtual void Drain() = 0;
};

}  // namespace vq::relay
