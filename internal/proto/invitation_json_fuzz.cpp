// Fuzzes DecodeStrictJSON into an Invitation and the validation behind it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/operatorlib/operatorlib.h"
#include "internal/proto/fingerprint.h"
#include "internal/proto/invitation.h"

namespace {

// A refusal is shown to the user and must not quote the text, which holds secrets:
// no "last read" of the parser, and an unknown key is named by a line and column at
// which a key's opening quote stands.
void checkRefusal(std::string_view text, const std::string& message) {
  if (message.find("last read") != std::string::npos) std::abort();
  unsigned long line = 0, column = 0;
  if (std::sscanf(message.c_str(), "json: unknown field at line %lu, column %lu", &line, &column) !=
      2) {
    return;
  }
  std::size_t at = 0;
  for (unsigned long l = 1; l < line; ++l) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) std::abort();
    ++at;
  }
  at += column - 1;
  if (column == 0 || at >= text.size() || text[at] != '"') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vq::proto::Invitation inv;
  if (auto st = vq::proto::DecodeStrictJSON(text, vq::proto::kInviteFileLimit, inv); !st) {
    checkRefusal(text, st.error().message());
    return 0;
  }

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
