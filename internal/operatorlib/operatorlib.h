// The operator's side of the invitation records: minting invitations and invite
// codes, and opening the session tickets hosts seal. The operator tool and the tests
// (the records' own, the controller's, the window's) build on it; the host itself
// never links it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/proto/invitation.h"
#include "internal/proto/records.h"

namespace vq::operatorlib {

// The invitation's JSON as the host reads it: compact, keys in record order,
// "tls_pin" always present (empty for no pinning).
std::string EncodeInvitationJSON(const proto::Invitation& inv);

// "vq1:" + Base64url(json) + "." + inviteCodeCheck8(payload). The JSON is taken as
// given, so tests can also wrap records the host must refuse.
std::string MakeInviteCode(std::string_view invitation_json);
inline std::string MakeInviteCode(const proto::Invitation& inv) {
  return MakeInviteCode(EncodeInvitationJSON(inv));
}

// What the operator chooses; the rest of an invitation is made fresh.
struct InvitationParams {
  std::string Alias;
  std::string RelayURL;        // canonicalised
  std::string TLSPin;          // normalised: upper case and ":" are accepted
  std::string OperatorPubKey;  // Base64url SSH wire form of an ed25519 key
  std::chrono::system_clock::time_point ExpiresAt;
};

// A version 1 invitation with a new peer_id (RandomID(16)), claim_token
// (RandomToken(32)) and pair_key (32 random bytes), validated as strictly as an
// invite code is, so every result can be sent as a code.
Result<proto::Invitation> MakeInvitation(const InvitationParams& params);

// The Base64url SSH wire form ("ssh-ed25519" and the key) of a raw 32-byte
// ed25519 public key.
std::string Ed25519SSHPubKey(std::string_view raw_public_key);

// Opens a ticket_cipher sealed by the host for (peer_id, session_id) with the
// invitation's pair key. Fails when the text, key, peer or session do not match
// ("message authentication failed") and when the sealed record names another
// session.
Result<proto::SessionTicket> OpenTicket(std::string_view pair_key, std::string_view peer_id,
                                        std::string_view session_id,
                                        std::string_view ticket_cipher);

}  // namespace vq::operatorlib
