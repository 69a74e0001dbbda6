#include "internal/hostui/relay_api.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/hostui/controller_impl.h"
#include "internal/tlscfg/dialer.h"

namespace vq::hostui {
namespace {

constexpr std::size_t kStartReplyLimit = 16384;

}  // namespace

Result<ControlReply> postHostClaim(const Context& token, const InviteRuntime& rt,
                                   const std::string& host_token) {
  proto::HostClaimRequest req{rt.invite.PeerID, rt.invite.ClaimToken, host_token};
  VQ_ASSIGN_OR_RETURN(
      RelayReply reply,
      rt.http_cli->Do(token, "POST", rt.dialer->PrimaryURL().String() + "/v1/host/claim",
                      {{"Content-Type", "application/json"}}, proto::EncodeJSON(req)));
  ControlReply out{reply.status, {}};
  if (reply.status != 200) out.code = readErrorCode(*reply.body);
  reply.body->Close();
  return out;
}

Result<StartReply> postSessionStart(const Context& token, const InviteRuntime& rt,
                                    const std::string& host_token, const std::string& session_id,
                                    std::int64_t seq, std::int64_t duration_seconds,
                                    const std::string& ticket_cipher) {
  proto::HostSessionStartRequest req;
  req.PeerID = rt.invite.PeerID;
  req.SessionID = session_id;
  req.SessionSeq = seq;
  req.TicketCipher = ticket_cipher;
  req.DurationSeconds = duration_seconds;
  VQ_ASSIGN_OR_RETURN(
      RelayReply reply,
      rt.http_cli->Do(
          token, "POST", rt.dialer->PrimaryURL().String() + "/v1/host/sessions/start",
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + host_token}},
          proto::EncodeJSON(req)));
  StartReply out;
  out.status = reply.status;
  if (reply.status == 200) {
    // A reply cut off by a time-out or a reset is that network failure, not a
    // reply that does not decode.
    VQ_ASSIGN_OR_RETURN(std::string text, readAtMost(*reply.body, kStartReplyLimit));
    auto resp = proto::DecodeHostSessionStartResponse(text);
    if (!resp) return resp.error();
    out.resp = *resp;
    return out;
  }
  out.code = readErrorCode(*reply.body);
  reply.body->Close();
  return out;
}

Status postSessionEnd(const Context& token, const Session& s) {
  const InviteRuntime& rt = *s.rt;
  proto::HostSessionEndRequest req{rt.invite.PeerID, s.session_id};
  VQ_ASSIGN_OR_RETURN(
      RelayReply reply,
      rt.http_cli->Do(
          token, "POST", rt.dialer->PrimaryURL().String() + "/v1/host/sessions/end",
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + s.host_token}},
          proto::EncodeJSON(req)));
  reply.body->Close();
  return Ok();
}

EventStreamRequest eventStreamRequest(const Session& s) {
  return {s.rt->dialer->PrimaryURL().String() + "/v1/host/events?" +
              encodeQuery({{"peer_id", s.rt->invite.PeerID}, {"session_id", s.session_id}}),
          {{"Authorization", "Bearer " + s.host_token}, {"Accept", "text/event-stream"}}};
}

std::string tunnelTarget(const Session& s, std::string_view tunnel_id) {
  return "/v1/tunnel/host?" + encodeQuery({{"peer_id", s.rt->invite.PeerID},
                                           {"session_id", s.session_id},
                                           {"tunnel_id", std::string(tunnel_id)}});
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> kv) {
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

}  // namespace vq::hostui
