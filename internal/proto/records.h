// The JSON bodies exchanged with the relay's control API, and the session ticket.
//
// Written compactly with the keys in the order below. Replies are read leniently:
// unknown keys ignored, absent keys left zero, only the first JSON value read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::proto {

struct HostClaimRequest {
  std::string PeerID;      // "peer_id"
  std::string ClaimToken;  // "claim_token"
  std::string HostToken;   // "host_token"
};

struct HostSessionStartRequest {
  std::string PeerID;                           // "peer_id"
  std::string SessionID;                        // "session_id"
  std::int64_t SessionSeq = 0;                  // "session_seq"
  std::string TicketCipher;                     // "ticket_cipher"
  std::optional<std::int64_t> DurationSeconds;  // "duration_seconds": written when set, 0 too
};

struct HostSessionStartResponse {
  std::string SessionID;              // "session_id"
  std::int64_t SessionSeq = 0;        // "session_seq"
  std::string ExpiresAt;              // "expires_at"
  std::int64_t RemainingSeconds = 0;  // "remaining_seconds"
};

struct HostSessionEndRequest {
  std::string PeerID;     // "peer_id"
  std::string SessionID;  // "session_id"
};

struct ErrorEnvelope {
  std::string Code;  // "code"
};

// The plaintext sealed into ticket_cipher; every key is always written.
struct SessionTicket {
  std::string Protocol;         // "protocol"
  std::string SessionID;        // "session_id"
  std::int64_t SessionSeq = 0;  // "session_seq"
  std::string HostPubKey;       // "host_pub_key"
  std::string HostOS;           // "host_os"
  std::string HostArch;         // "host_arch"
  std::string ExpiresAt;        // "expires_at"

  bool operator==(const SessionTicket&) const = default;
};

// The host's fixed texts in a ticket.
inline constexpr std::string_view kTicketProtocol = "velmoro-quist-ssh-v1";
inline constexpr std::string_view kTicketHostOS = "windows";
inline constexpr std::string_view kTicketHostArch = "amd64";

std::string EncodeJSON(const HostClaimRequest& r);
std::string EncodeJSON(const HostSessionStartRequest& r);
std::string EncodeJSON(const HostSessionEndRequest& r);
std::string EncodeJSON(const SessionTicket& t);
// Written by the relay; encoded here for the test relay and the operator's side.
std::string EncodeJSON(const HostSessionStartResponse& r);
std::string EncodeJSON(const ErrorEnvelope& r);

// Lenient reading of the first JSON value of `text` into a zero record. Requests
// are read the same way, for the test relay.
Result<HostSessionStartResponse> DecodeHostSessionStartResponse(std::string_view text);
Result<ErrorEnvelope> DecodeErrorEnvelope(std::string_view text);
Result<HostClaimRequest> DecodeHostClaimRequest(std::string_view text);
Result<HostSessionStartRequest> DecodeHostSessionStartRequest(std::string_view text);
Result<HostSessionEndRequest> DecodeHostSessionEndRequest(std::string_view text);
Result<SessionTicket> DecodeSessionTicket(std::string_view text);

}  // namespace vq::proto
