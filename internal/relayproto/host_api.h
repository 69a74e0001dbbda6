// What the host says to the relay and how it reads the answers: the claim, the
// session start and end (URL, bearer, JSON record, status), the event stream's
// request (its payloads: events.h) and a tunnel's target. The caller decides what
// each outcome means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/proto/records.h"
#include "internal/relayproto/http.h"

namespace vq::relayproto {

// Whom the host's requests go to and for which invitation: the relay's base URL
// ("https://relay.example.com:443", the dialer's primary URL) and the peer.
struct HostPeer {
  std::string relay_url;
  std::string peer_id;
};

// A control reply: its status, and the relay's error code unless it is 200.
struct ControlReply {
  int status = 0;
  std::string code;
};

// POST /v1/host/claim, which registers the host token with the relay.
Result<ControlReply> PostHostClaim(const Context& token, RelayHTTP& http, const HostPeer& peer,
                                   const std::string& claim_token, const std::string& host_token);

struct StartReply {
  proto::HostSessionStartResponse resp;  // when the status is 200
  int status = 0;
  std::string code;
};

// POST /v1/host/sessions/start with the sealed ticket. A reply of 200 whose body is
// cut off is the network failure that cut it, not a reply that does not decode.
Result<StartReply> PostSessionStart(const Context& token, RelayHTTP& http, const HostPeer& peer,
                                    const std::string& host_token, const std::string& session_id,
                                    std::int64_t seq, std::int64_t duration_seconds,
                                    const std::string& ticket_cipher);

// POST /v1/host/sessions/end for the session; the reply is not looked at.
Status PostSessionEnd(const Context& token, RelayHTTP& http, const HostPeer& peer,
                      const std::string& host_token, const std::string& session_id);

// GET /v1/host/events for the session: the URL and the request's headers.
struct EventStreamRequest {
  std::string url;
  std::vector<Header> headers;
};
EventStreamRequest HostEventStream(const HostPeer& peer, const std::string& host_token,
                                   const std::string& session_id);

// The request target of one tunnel's upgrade ("/v1/tunnel/host?...").
std::string HostTunnelTarget(const HostPeer& peer, const std::string& session_id,
                             std::string_view tunnel_id);

// The form encoding of a query: keys sorted, unreserved bytes kept, blank as "+".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> kv);

}  // namespace vq::relayproto
