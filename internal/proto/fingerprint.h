// Fingerprint of the invitation fields that decide whether a stored host record
// belongs to an invitation.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/proto/invitation.h"

namespace vq::proto {

// Names the record kind and its version; every stored fingerprint used it.
inline constexpr std::string_view kInviteFingerprintLabel = "vq-invite-fpr-v1";
static_assert(kInviteFingerprintLabel.size() == 16);

// Lower-case hex SHA-256 over label 0x00 peer_id 0x00 canonical relay URL 0x00
// normalised pin 0x00 claim_token 0x00 operator_pub_key. The errors of
// ParseServerURL and NormalizePin are returned as they are.
Result<std::string> ComputeInviteFingerprint(const Invitation& inv);

}  // namespace vq::proto
