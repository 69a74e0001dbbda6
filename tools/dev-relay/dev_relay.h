// A relay for one machine: the host's API (claim, session start and end, the event
// stream, tunnels) and an operator side, over TLS 1.3 with a self-signed leaf.
// Meant for local runs and end-to-end tests, not for production.
//
//   devrelay::Options o;  o.state_dir = "/tmp/relay";  o.port = 0;
//   auto relay = devrelay::DevRelay::Start(o);     // listening when it returns
//   (*relay)->URL(); (*relay)->Pin(); (*relay)->OperatorTokenPath();
//   (*relay)->Stop();                              // also done by the destructor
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
// Operator API (bearer: the operator token, kept 0600 in the state folder):
//   POST /v1/operator/invitations {peer_id, claim_token, expires_at}   registers a peer
//   GET  /v1/operator/session?peer_id   {peer_id, session_id, session_seq,
//                                  ticket_cipher, expires_at, remaining_seconds,
//                                  host_online}
//   POST /v1/operator/end         {peer_id}: "end" stopped_by_operator to the host
//   GET  /v1/tunnel/operator?peer_id   Upgrade: velmoro-quist-tunnel-v1; becomes one
//                                  "dial" and, once the host dialled back, a 101
//                                  bridged to the host's tunnel
// Errors carry {"code": ...}: 400 bad_request, 401 unauthorized / unknown_peer /
// invalid_claim_token, 404 not_found / unknown_tunnel, 405 method_not_allowed,
// 409 invite_already_claimed / peer_exists / stale_session_seq, 410 invite_expired /
// session_not_active, 503 host_offline, 504 host_dial_timeout.
//
// The relay keeps digests of tokens, never the tokens. Its registry (peers, their
// host-token digests and the current session with its sealed ticket) is written to
// state.json (0600) on every change, so a relay restarted on the same state folder
// and port takes its hosts back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace vq::devrelay {

struct Options {
  std::string state_dir;  // required
  std::string host = "127.0.0.1";
  int port = 0;  // 0: chosen by the system
  // Extra names for the certificate (localhost and 127.0.0.1 are always in).
  std::string cert_name;
  std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
  // How long an operator tunnel waits for the host to dial back, and for a host
  // event stream to be there at all.
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(20);
  // Longest session granted whatever the host asks for.
  std::chrono::seconds max_session = std::chrono::hours(24);
  // Log lines on stderr.
  bool verbose = true;
};

class DevRelay {
 public:
  static Result<std::unique_ptr<DevRelay>> Start(const Options& options);
  virtual ~DevRelay() = default;

  virtual int Port() const = 0;
  virtual std::string URL() const = 0;  // "https://127.0.0.1:PORT"
  virtual std::string Pin() const = 0;
  virtual std::string OperatorTokenPath() const = 0;
  // Ends every event stream with "server_shutdown", closes every connection and
  // joins every thread. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace vq::devrelay
