// The session ticket: SessionTicket JSON sealed with AES-256-GCM under the
// invitation's pair key, bound to the peer and session by its associated data.
//
//   ticket_cipher = Base64url(nonce[12] || ciphertext || tag[16])
//   ticketAAD     = kTicketAADLabel 0x00 peer_id 0x00 session_id 0x00 kTicketAADSuffix
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/proto/records.h"

namespace vq::proto {

// Name the ticket format and its version, and what the sealed record is for: the
// host's SSH key for one session. The operator's side opens tickets with the same
// bytes, so they never change within a version.
inline constexpr std::string_view kTicketAADLabel = "vq-ssh-ticket-v1";
inline constexpr std::string_view kTicketAADSuffix = "host-pubkey";
static_assert(kTicketAADLabel.size() == 16);
static_assert(kTicketAADSuffix.size() == 11);

// Fails with "invalid pair_key" or "invalid peer_id or session_id".
Result<std::string> EncryptTicket(std::string_view pair_key, std::string_view peer_id,
                                  const SessionTicket& ticket);

std::string ticketAAD(std::string_view peer_id, std::string_view session_id);

}  // namespace vq::proto
