// Reads arbitrary text as each JSON body the relay takes from outside: the
// operator's invitation, end and revoke bodies, the admin recheck, and the host's
// claim, start and end requests as the relay decodes them. Whatever decodes holds
// what the handlers rely on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/proto/invitation.h"
#include "internal/proto/records.h"
#include "internal/relay/bodies.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = vq::relay::DecodeInvitationBody(text)) {
    check(vq::proto::ValidateID(b->peer_id));
    check(b->claim_token.size() >= 32 && b->claim_token.size() <= 128);
  }
  if (auto id = vq::relay::DecodePeerBody(text)) check(vq::proto::ValidateID(*id));
  if (auto ids = vq::relay::DecodeRecheckBody(text)) {
    for (const auto& id : *ids) check(vq::proto::ValidateID(id));
  }
  [[maybe_unused]] auto c = vq::proto::DecodeHostClaimRequest(text);
  [[maybe_unused]] auto s = vq::proto::DecodeHostSessionStartRequest(text);
  [[maybe_unused]] auto e = vq::proto::DecodeHostSessionEndRequest(text);
  return 0;
}
