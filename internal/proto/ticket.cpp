#include "internal/proto/ticket.h"

#include "internal/base/base64url.h"
#include "internal/base/random.h"
#include "internal/proto/crypto.h"
#include "internal/proto/invitation.h"

namespace vq::proto {

std::string ticketAAD(std::string_view peer_id, std::string_view session_id) {
  std::string aad;
  aad.reserve(kTicketAADLabel.size() + peer_id.size() + session_id.size() +
              kTicketAADSuffix.size() + 3);
  aad.append(kTicketAADLabel);
  aad.push_back('\0');
  aad.append(peer_id);
  aad.push_back('\0');
  aad.append(session_id);
  aad.push_back('\0');
  aad.append(kTicketAADSuffix);
  return aad;
}

Result<std::string> EncryptTicket(std::string_view pair_key, std::string_view peer_id,
                                  const SessionTicket& ticket) {
  auto key = base64url::Decode(pair_key);
  if (!key.has_value() || key->size() != 32) return Error("invalid pair_key");
  if (!ValidateID(peer_id) || !ValidateID(ticket.SessionID)) {
    return Error("invalid peer_id or session_id");
  }
  std::string plaintext = EncodeJSON(ticket);
  VQ_ASSIGN_OR_RETURN(std::string nonce, SecureRandomBytes(kGCMNonceSize));
  VQ_ASSIGN_OR_RETURN(std::string sealed,
                      SealAES256GCM(*key, nonce, ticketAAD(peer_id, ticket.SessionID), plaintext));
  return base64url::Encode(nonce + sealed);
}

}  // namespace vq::proto
