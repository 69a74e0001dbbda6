#include "internal/proto/records.h"

#include "internal/proto/json_fields.h"

namespace vq::proto {
namespace {

template <typename T>
Result<T> DecodeLenient(std::string_view text, T& r, std::initializer_list<json::Field> fields) {
  VQ_TRY(json::Decode(text, json::Keys::lenient, json::Rest::ignore, fields));
  return std::move(r);
}

}  // namespace

std::string EncodeJSON(const HostClaimRequest& r) {
  json::Value v;
  v["peer_id"] = r.PeerID;
  v["claim_token"] = r.ClaimToken;
  v["host_token"] = r.HostToken;
  return json::WriteCompact(v);
}

std::string EncodeJSON(const HostSessionStartRequest& r) {
  json::Value v;
  v["peer_id"] = r.PeerID;
  v["session_id"] = r.SessionID;
  v["session_seq"] = r.SessionSeq;
  v["ticket_cipher"] = r.TicketCipher;
  if (r.DurationSeconds.has_value()) v["duration_seconds"] = *r.DurationSeconds;
  return json::WriteCompact(v);
}

std::string EncodeJSON(const HostSessionEndRequest& r) {
  json::Value v;
  v["peer_id"] = r.PeerID;
  v["session_id"] = r.SessionID;
  return json::WriteCompact(v);
}

std::string EncodeJSON(const SessionTicket& t) {
  json::Value v;
  v["protocol"] = t.Protocol;
  v["session_id"] = t.SessionID;
  v["session_seq"] = t.SessionSeq;
  v["host_pub_key"] = t.HostPubKey;
  v["host_os"] = t.HostOS;
  v["host_arch"] = t.HostArch;
  v["expires_at"] = t.ExpiresAt;
  return json::WriteCompact(v);
}

std::string EncodeJSON(const HostSessionStartResponse& r) {
  json::Value v;
  v["session_id"] = r.SessionID;
  v["session_seq"] = r.SessionSeq;
  v["expires_at"] = r.ExpiresAt;
  v["remaining_seconds"] = r.RemainingSeconds;
  return json::WriteCompact(v);
}

std::string EncodeJSON(const ErrorEnvelope& r) {
  json::Value v;
  v["code"] = r.Code;
  return json::WriteCompact(v);
}

Result<HostSessionStartResponse> DecodeHostSessionStartResponse(std::string_view text) {
  HostSessionStartResponse r;
  return DecodeLenient(text, r,
                       {{"session_id", &r.SessionID},
                        {"session_seq", &r.SessionSeq},
                        {"expires_at", &r.ExpiresAt},
                        {"remaining_seconds", &r.RemainingSeconds}});
}

Result<ErrorEnvelope> DecodeErrorEnvelope(std::string_view text) {
  ErrorEnvelope r;
  return DecodeLenient(text, r, {{"code", &r.Code}});
}

Result<HostClaimRequest> DecodeHostClaimRequest(std::string_view text) {
  HostClaimRequest r;
  return DecodeLenient(
      text, r,
      {{"peer_id", &r.PeerID}, {"claim_token", &r.ClaimToken}, {"host_token", &r.HostToken}});
}

Result<HostSessionStartRequest> DecodeHostSessionStartRequest(std::string_view text) {
  HostSessionStartRequest r;
  return DecodeLenient(text, r,
                       {{"peer_id", &r.PeerID},
                        {"session_id", &r.SessionID},
                        {"session_seq", &r.SessionSeq},
                        {"ticket_cipher", &r.TicketCipher},
                        {"duration_seconds", &r.DurationSeconds}});
}

Result<HostSessionEndRequest> DecodeHostSessionEndRequest(std::string_view text) {
  HostSessionEndRequest r;
  return DecodeLenient(text, r, {{"peer_id", &r.PeerID}, {"session_id", &r.SessionID}});
}

Result<SessionTicket> DecodeSessionTicket(std::string_view text) {
  SessionTicket t;
  return DecodeLenient(text, t,
                       {{"protocol", &t.Protocol},
                        {"session_id", &t.SessionID},
                        {"session_seq", &t.SessionSeq},
                        {"host_pub_key", &t.HostPubKey},
                        {"host_os", &t.HostOS},
                        {"host_arch", &t.HostArch},
                        {"expires_at", &t.ExpiresAt}});
}

}  // namespace vq::proto
