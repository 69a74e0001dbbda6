// The JSON bodies of the operator and admin requests, decoded and checked. The
// host's bodies are the shared records of internal/proto.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vq::relay {

struct InvitationBody {
  std::string peer_id;
  std::string claim_token;
  std::chrono::system_clock::time_point expires_at;
};
// {peer_id, claim_token, expires_at}: an identifier, a token of 32 to 128
// characters, an RFC 3339 time.
Result<InvitationBody> DecodeInvitationBody(std::string_view text);

// {peer_id} of the operator's end and revoke.
Result<std::string> DecodePeerBody(std::string_view text);

// {"peer_ids": [...]} of the admin listener's recheck; absent or empty: every peer.
Result<std::vector<std::string>> DecodeRecheckBody(std::string_view text);

}  // namespace vq::relay
