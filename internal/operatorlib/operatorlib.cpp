#include "internal/operatorlib/operatorlib.h"

#include "internal/base/base64url.h"
#include "internal/base/rfc3339.h"
#include "internal/proto/crypto.h"
#include "internal/proto/invite_code.h"
#include "internal/proto/json_fields.h"
#include "internal/proto/ticket.h"

namespace vq::operatorlib {

std::string EncodeInvitationJSON(const proto::Invitation& inv) {
  proto::json::Value v;
  v["version"] = inv.Version;
  v["peer_id"] = inv.PeerID;
  v["alias"] = inv.Alias;
  v["relay_url"] = inv.RelayURL;
  v["tls_pin"] = inv.TLSPin;
  v["claim_token"] = inv.ClaimToken;
  v["pair_key"] = inv.PairKey;
  v["operator_pub_key"] = inv.OperatorPubKey;
  v["expires_at"] = inv.ExpiresAt;
  return proto::json::WriteCompact(v);
}

std::string MakeInviteCode(std::string_view invitation_json) {
  std::string payload = base64url::Encode(invitation_json);
  std::string code(proto::kInviteCodePrefix);
  code += payload;
  code += '.';
  code += proto::inviteCodeCheck8(payload);
  return code;
}

Result<proto::Invitation> MakeInvitation(const InvitationParams& params) {
  proto::Invitation inv;
  inv.Version = 1;
  VQ_ASSIGN_OR_RETURN(inv.PeerID, proto::RandomID(16));
  inv.Alias = params.Alias;
  VQ_ASSIGN_OR_RETURN(proto::ServerURL url, proto::ParseServerURL(params.RelayURL));
  inv.RelayURL = url.String();
  VQ_ASSIGN_OR_RETURN(inv.TLSPin, proto::NormalizePin(params.TLSPin));
  VQ_ASSIGN_OR_RETURN(inv.ClaimToken, proto::RandomToken(32));
  VQ_ASSIGN_OR_RETURN(inv.PairKey, proto::RandomToken(32));
  inv.OperatorPubKey = params.OperatorPubKey;
  inv.ExpiresAt = rfc3339::FormatUTC(params.ExpiresAt);
  VQ_TRY(proto::ValidateInvitation(inv, /*strict_pin=*/true));
  return inv;
}

std::string Ed25519SSHPubKey(std::string_view raw_public_key) {
  std::string blob("\0\0\0\x0bssh-ed25519", 15);
  blob.append("\0\0\0", 3);
  blob.push_back(static_cast<char>(raw_public_key.size()));
  blob.append(raw_public_key);
  return base64url::Encode(blob);
}

Result<proto::SessionTicket> OpenTicket(std::string_view pair_key, std::string_view peer_id,
                                        std::string_view session_id,
                                        std::string_view ticket_cipher) {
  auto key = base64url::Decode(pair_key);
  if (!key.has_value() || key->size() != 32) return Error("invalid pair_key");
  auto raw = base64url::Decode(ticket_cipher);
  if (!raw.has_value()) return Error::Wrap("invalid ticket_cipher: %w", raw.error());
  if (raw->size() < proto::kGCMNonceSize + proto::kGCMTagSize) {
    return Error("invalid ticket_cipher: too short");
  }
  std::string_view bytes(*raw);
  VQ_ASSIGN_OR_RETURN(std::string plaintext,
                      proto::OpenAES256GCM(*key, bytes.substr(0, proto::kGCMNonceSize),
                                           proto::ticketAAD(peer_id, session_id),
                                           bytes.substr(proto::kGCMNonceSize)));
  VQ_ASSIGN_OR_RETURN(proto::SessionTicket ticket, proto::DecodeSessionTicket(plaintext));
  if (ticket.SessionID != session_id) return Error("ticket names another session");
  return ticket;
}

}  // namespace vq::operatorlib
