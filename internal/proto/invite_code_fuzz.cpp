// Fuzzes DecodeInviteCode: whatever the text, it returns a message or an
// invitation that passes strict validation and survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/invite_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inv = vq::proto::DecodeInviteCode(text);
  if (!inv.has_value()) {
    if (inv.error().message().empty()) std::abort();
    return 0;
  }
  if (!vq::proto::ValidateInvitation(*inv, /*strict_pin=*/true).has_value()) std::abort();
  auto again = vq::proto::DecodeInviteCode(vq::operatorlib::MakeInviteCode(*inv));
  if (!again.has_value() || !(*again == *inv)) std::abort();
  return 0;
}
