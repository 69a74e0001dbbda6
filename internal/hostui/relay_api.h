// The relay's protocol as the host speaks it, in one place: the claim, the session
// start and end (URL, bearer, JSON record, status), the event stream's request and the
// tunnel's target. The controller decides what each outcome means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hostui/relay_http.h"
#include "internal/proto/records.h"

namespace vq::hostui {

struct InviteRuntime;
struct Session;

// A control reply: its status, and the relay's error code unless it is 200.
struct ControlReply {
  int status = 0;
  std::string code;
};

// POST /v1/host/claim, which registers the host token with the relay.
Result<ControlReply> postHostClaim(const Context& token, const InviteRuntime& rt,
                                   const std::string& host_token);

struct StartReply {
  proto::HostSessionStartResponse resp;  // when the status is 200
  int status = 0;
  std::string code;
};

// POST /v1/host/sessions/start with the sealed ticket. A reply of 200 whose body is
// cut off is the network failure that cut it, not a reply that does not decode.
Result<StartReply> postSessionStart(const Context& token, const InviteRuntime& rt,
                                    const std::string& host_token, const std::string& session_id,
                                    std::int64_t seq, std::int64_t duration_seconds,
                                    const std::string& ticket_cipher);

// POST /v1/host/sessions/end for the session; the reply is not looked at.
Status postSessionEnd(const Context& token, const Session& s);

// GET /v1/host/events for the session: the URL and the request's headers.
struct EventStreamRequest {
  std::string url;
  std::vector<Header> headers;
};
EventStreamRequest eventStreamRequest(const Session& s);

// The request target of one tunnel's upgrade ("/v1/tunnel/host?...").
std::string tunnelTarget(const Session& s, std::string_view tunnel_id);

// The form encoding of a query: keys sorted, unreserved bytes kept, blank as "+".
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> kv);

}  // namespace vq::hostui
