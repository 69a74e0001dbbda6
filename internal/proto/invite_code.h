// The one-time invite code: "vq1:" + Base64url(invitation JSON) + "." + check.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/proto/invitation.h"

namespace vq::proto {

inline constexpr std::string_view kInviteCodePrefix = "vq1:";
inline constexpr std::size_t kInviteCodeRawLimit = 4096;
inline constexpr std::size_t kInviteCodeMinSize = 64;
inline constexpr std::size_t kInviteCodeMaxSize = 2048;

// Decodes and validates a pasted code; white space anywhere is ignored. The error
// messages are written for the user and name the likely cause.
Result<Invitation> DecodeInviteCode(std::string_view text);

// 8 lower-case hex digits: the first 4 bytes of SHA-256("vq1" 0x00 payload), over
// the payload characters as written in the code. Detects copy damage; no key.
std::string inviteCodeCheck8(std::string_view payload);

}  // namespace vq::proto
