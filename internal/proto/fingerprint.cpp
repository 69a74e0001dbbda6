#include "internal/proto/fingerprint.h"

#include "internal/base/hex.h"
#include "internal/proto/crypto.h"

namespace vq::proto {

Result<std::string> ComputeInviteFingerprint(const Invitation& inv) {
  VQ_ASSIGN_OR_RETURN(ServerURL url, ParseServerURL(inv.RelayURL));
  VQ_ASSIGN_OR_RETURN(std::string pin, NormalizePin(inv.TLSPin));
  const std::string canonical_url = url.String();
  std::string input(kInviteFingerprintLabel);
  for (std::string_view part :
       {std::string_view(inv.PeerID), std::string_view(canonical_url), std::string_view(pin),
        std::string_view(inv.ClaimToken), std::string_view(inv.OperatorPubKey)}) {
    input.push_back('\0');
    input.append(part);
  }
  return hex::Encode(Sha256(input));
}

}  // namespace vq::proto
