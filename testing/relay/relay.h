// An in-process HTTPS relay for tests: TLS 1.3 on 127.0.0.1 (port chosen by the
// system) with a certificate made at test time, serving the host's relay API.
//
//   // A self-signed leaf for relay.test, localhost and 127.0.0.1:
//   testrelay::Relay relay;
//   auto dialer = NewEndpointDialer(relay.URL(), "", "", "", relay.Pin(), {}, true);
//   // The next claim only, then every later session start:
//   relay.QueueReply(Endpoint::claim, Refusal(410, "peer_revoked"));
//   relay.SetReply(Endpoint::session_start, WithStatus(503));
//   // To the newest event stream, or held for the next one:
//   relay.PushEvent("ready", "{}");
//   relay.PushEvent("dial", R"({"tunnel_id":"t1","session_id":"s1"})");
//   // The relay's side of an accepted upgrade; `ssh -p PORT 127.0.0.1` reaches the host:
//   auto tunnel = relay.NextTunnel(5s);
//   int port = tunnel->ListenLocal();
//   relay.WaitRequests(Endpoint::session_end, 1, 5s);
//   // Method, target, headers and body of each:
//   auto reqs = relay.RequestsTo(Endpoint::session_start);
//
// Endpoints and their default replies:
//   POST /v1/host/claim           200 "{}"
//   POST /v1/host/sessions/start  200 with session_id and session_seq echoed from the
//                                 request, expires_at and remaining_seconds from its
//                                 duration_seconds (7200 when absent)
//   POST /v1/host/sessions/end    200 "{}"
//   GET  /v1/host/events          200, a chunked text/event-stream fed by PushEvent/PushRaw
//   GET  /v1/tunnel/host?...      101 (any Upgrade request), then the tunnel
//   anything else                 404 {"code":"not_found"}
// A scripted Reply replaces the default: queued replies first, one per request, then
// the one set with SetReply. A reply of status 101 is only meaningful for tunnels.
//
// Destroying the relay closes every connection and tunnel and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "testing/certs/certs.h"
#include "testing/relay/http_serve.h"
#include "testing/relay/tls_server.h"

namespace vq::testrelay {

enum class Endpoint { claim, session_start, session_end, events, tunnel, other };

// The path of an endpoint ("/v1/host/claim", ...; "/v1/tunnel/host" for tunnels).
std::string PathOf(Endpoint e);

struct Reply {
  int status = 200;
  std::string body;
  Headers headers;  // extra headers, e.g. {"Retry-After", "3"}
  // Waited before answering (ended early by the relay's destruction).
  std::chrono::milliseconds delay{0};
  // Read the request, then say nothing until the client goes away.
  bool never_answer = false;
  // Read the request, then close the connection without a reply.
  bool close_without_answer = false;
  // Send the body chunked, one chunk per element, instead of `body`.
  std::vector<std::string> chunks;
  // Tunnels with status 101: bytes sent right behind the head, in the same write.
  std::string early_bytes;
  // Send the head, which names the whole body's length, and only this many bytes of
  // `body`; then what `cut` says.
  std::optional<std::size_t> body_cut_at;
  enum class Cut { stall, close, reset } cut = Cut::stall;
};

// Shorthands (GCC warns on designated initialisers that leave members out).
Reply NeverAnswer();
Reply CloseWithoutAnswer();
Reply WithStatus(int status, std::string body = "");
Reply Chunked(std::vector<std::string> chunks);
// A 101 for a tunnel, with bytes glued behind the head.
Reply Upgrade(std::string early_bytes);
Reply Delayed(Reply r, std::chrono::milliseconds delay);
// `r` cut off after `bytes` bytes of its body: the relay then stalls until the client
// goes away, closes the connection, or resets it.
using Cut = Reply::Cut;
Reply CutOff(Reply r, std::size_t bytes, Cut how);

// A refusal with the relay's JSON error body {"code": code} (no body when code is
// empty) and, when given, a Retry-After header.
Reply Refusal(int status, std::string code, std::string retry_after = "");

// A request as it arrived (method, target, path, query, headers, body; Header()
// looks a header up), and where and when.
struct RecordedRequest : Request {
  std::uint64_t conn_id = 0;  // which TCP connection carried it
  Endpoint endpoint = Endpoint::other;
  std::string sni;                                 // the TLS server name the client sent
  std::chrono::steady_clock::time_point received;  // when its head and body were in
};

// One accepted tunnel: the relay's end of the upgraded connection.
class Tunnel {
 public:
  // Reading gives what the host sends after the upgrade; writing reaches the host.
  std::shared_ptr<Conn> conn() const { return conn_; }
  const RecordedRequest& request() const { return request_; }
  // A port on 127.0.0.1 whose first TCP client is bridged to the tunnel (so a
  // real SSH client can log in over it). The bridge ends with either side.
  int ListenLocal();
  void Close() { conn_->ForceClose(); }

 private:
  friend class Relay;
  Tunnel(class Relay* relay, std::shared_ptr<Conn> conn, RecordedRequest req)
      : relay_(relay), conn_(std::move(conn)), request_(std::move(req)) {}
  class Relay* relay_;
  std::shared_ptr<Conn> conn_;
  RecordedRequest request_;
};

struct RelayOptions {
  TlsServerOptions tls;
};

class Relay {
 public:
  explicit Relay(RelayOptions options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return server_->Port(); }
  // "https://127.0.0.1:PORT"
  std::string URL() const;
  // The pin of the relay's leaf certificate.
  std::string Pin() const { return options_.tls.cert.Pin(); }
  const testcerts::Cert& Cert() const { return options_.tls.cert; }

  // Scripted replies.
  void SetReply(Endpoint e, Reply r);
  void QueueReply(Endpoint e, Reply r);
  void ClearReplies();

  // The event stream. Pushed bytes go to the newest open stream, or wait for the
  // next one to open.
  void PushEvent(std::string_view name, std::string_view data);
  void PushRaw(std::string bytes);
  // Cuts every open stream (the connection is closed without an end).
  void CutEventStreams();
  // Ends every open stream cleanly (last chunk, then close).
  void EndEventStreams();
  // While stalled, open streams stay open and silent: pushed bytes are held back
  // until the stall is lifted.
  void StallEventStreams(bool stalled);
  // Waits until `n` streams have been opened in all; false on timeout.
  bool WaitEventStreams(int n, std::chrono::milliseconds timeout);
  int OpenEventStreams();

  // The next accepted tunnel, or nullptr after the timeout.
  std::shared_ptr<Tunnel> NextTunnel(std::chrono::milliseconds timeout);

  std::vector<RecordedRequest> Requests();
  std::vector<RecordedRequest> RequestsTo(Endpoint e);
  // Waits until `n` requests to `e` have arrived in all; false on timeout.
  bool WaitRequests(Endpoint e, int n, std::chrono::milliseconds timeout);
  // TCP connections accepted so far.
  int Connections() { return server_->Accepted(); }
  // Force-closes every open connection (event streams and tunnels included).
  void CloseAllConnections();

 private:
  friend class Tunnel;
  bool Serve(std::shared_ptr<tlscfg::TlsConn> conn, std::uint64_t id);
  Next Answer(const std::shared_ptr<Conn>& conn, std::uint64_t id, const std::string& sni,
              Request& msg);
  std::optional<Reply> ScriptedReply(Endpoint e);
  // Waits for d, or less when the relay stops: false when it stops.
  bool Sleep(std::chrono::milliseconds d);
  void HoldSilent(Conn& c);
  void ServeEvents(const std::shared_ptr<Conn>& c);
  bool ServeTunnel(const std::shared_ptr<Conn>& c, RecordedRequest req, std::string leftover,
                   const std::optional<Reply>& scripted);
  int Bridge(std::shared_ptr<Conn> tunnel);

  RelayOptions options_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ VQ_GUARDED_BY(mu_) = false;
  std::map<std::string, Reply> set_ VQ_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Reply>> queued_ VQ_GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ VQ_GUARDED_BY(mu_);
  std::deque<std::string> events_ VQ_GUARDED_BY(mu_);
  std::uint64_t stream_gen_ VQ_GUARDED_BY(mu_) = 0;  // of the newest stream
  std::uint64_t cut_gen_ VQ_GUARDED_BY(mu_) = 0;     // raised by CutEventStreams
  std::uint64_t end_gen_ VQ_GUARDED_BY(mu_) = 0;     // raised by EndEventStreams
  bool stalled_ VQ_GUARDED_BY(mu_) = false;
  int streams_opened_ VQ_GUARDED_BY(mu_) = 0;
  int streams_open_ VQ_GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Tunnel>> tunnels_ VQ_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Conn>> handed_over_ VQ_GUARDED_BY(mu_);
  std::vector<int> bridge_listeners_ VQ_GUARDED_BY(mu_);

  TaskGroup bridges_;
  std::unique_ptr<TlsServer> server_;  // last: its threads stop first
};

}  // namespace vq::testrelay
