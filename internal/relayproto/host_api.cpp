#include "internal/relayproto/host_api.h"

#include <fmt/format.h>

#include <algorithm>

namespace vq::relayproto {
namespace {

constexpr std::size_t kStartReplyLimit = 16384;

}  // namespace

Result<ControlReply> PostHostClaim(const Context& token, RelayHTTP& http, const HostPeer& peer,
                                   const std::string& claim_token, const std::string& host_token) {
  proto::HostClaimRequest req{peer.peer_id, claim_token, host_token};
  VQ_ASSIGN_OR_RETURN(RelayReply reply,
                      http.Do(token, "POST", peer.relay_url + "/v1/host/claim",
                              {{"Content-Type", "application/json"}}, proto::EncodeJSON(req)));
  ControlReply out{reply.status, {}};
  if (reply.status != 200) out.code = ReadErrorCode(*reply.body);
  reply.body->Close();
  return out;
}

Result<StartReply> PostSessionStart(const Context& token, RelayHTTP& http, const HostPeer& peer,
                                    const std::string& host_token, const std::string& session_id,
                                    std::int64_t seq, std::int64_t duration_seconds,
                                    const std::string& ticket_cipher) {
  proto::HostSessionStartRequest req;
  req.PeerID = peer.peer_id;
  req.SessionID = session_id;
  req.SessionSeq = seq;
  req.TicketCipher = ticket_cipher;
  req.DurationSeconds = duration_seconds;
  VQ_ASSIGN_OR_RETURN(
      RelayReply reply,
      http.Do(token, "POST", peer.relay_url + "/v1/host/sessions/start",
              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + host_token}},
              proto::EncodeJSON(req)));
  StartReply out;
  out.status = reply.status;
  if (reply.status == 200) {
    // A reply cut off by a time-out or a reset is that network failure, not a
    // reply that does not decode.
    VQ_ASSIGN_OR_RETURN(std::string text, ReadAtMost(*reply.body, kStartReplyLimit));
    auto resp = proto::DecodeHostSessionStartResponse(text);
    if (!resp) return resp.error();
    out.resp = *resp;
    return out;
  }
  out.code = ReadErrorCode(*reply.body);
  reply.body->Close();
  return out;
}

Status PostSessionEnd(const Context& token, RelayHTTP& http, const HostPeer& peer,
                      const std::string& host_token, const std::string& session_id) {
  proto::HostSessionEndRequest req{peer.peer_id, session_id};
  VQ_ASSIGN_OR_RETURN(
      RelayReply reply,
      http.Do(token, "POST", peer.relay_url + "/v1/host/sessions/end",
              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + host_token}},
              proto::EncodeJSON(req)));
  reply.body->Close();
  return Ok();
}

EventStreamRequest HostEventStream(const HostPeer& peer, const std::string& host_token,
                                   const std::string& session_id) {
  return {peer.relay_url + "/v1/host/events?" +
              EncodeQuery({{"peer_id", peer.peer_id}, {"session_id", session_id}}),
          {{"Authorization", "Bearer " + host_token}, {"Accept", "text/event-stream"}}};
}

std::string HostTunnelTarget(const HostPeer& peer, const std::string& session_id,
                             std::string_view tunnel_id) {
  return "/v1/tunnel/host?" + EncodeQuery({{"peer_id", peer.peer_id},
                                           {"session_id", session_id},
                                           {"tunnel_id", std::string(tunnel_id)}});
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> kv) {
  std::sort(kv.begin(), kv.end());
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string q;
  for (const auto& [k, v] : kv) {
    if (!q.empty()) q += '&';
    q += escape(k) + "=" + escape(v);
  }
  return q;
}

}  // namespace vq::relayproto
