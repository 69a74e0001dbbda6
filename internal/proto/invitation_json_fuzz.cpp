// Fuzzes DecodeStrictJSON into an Invitation and the validation behind it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/fingerprint.h"
#include "internal/proto/invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vq::proto::Invitation inv;
  if (!vq::proto::DecodeStrictJSON(text, vq::proto::kInviteFileLimit, inv).has_value()) return 0;

  // What was read is written back and read again unchanged.
  vq::proto::Invitation again;
  if (!vq::proto::DecodeStrictJSON(vq::operatorlib::EncodeInvitationJSON(inv),
                                   vq::proto::kInviteFileLimit, again)
           .has_value() ||
      !(again == inv)) {
    std::abort();
  }
  (void)vq::proto::FormatBeijingTime(inv.ExpiresAt);
  (void)vq::proto::ValidateInvitation(inv, /*strict_pin=*/true);
  // A file invitation that validates has a relay URL and pin the fingerprint takes.
  if (vq::proto::ValidateInvitation(inv, /*strict_pin=*/false).has_value()) {
    auto fp = vq::proto::ComputeInviteFingerprint(inv);
    if (!fp.has_value() || fp->size() != 64) std::abort();
  }
  return 0;
}
