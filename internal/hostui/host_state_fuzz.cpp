// Reads arbitrary text as host_state.json, as a consent does: the lenient decode,
// then the binding check against an invitation. Whatever decodes is written back in
// the file's own form and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/hostui/host_state.h"
#include "internal/proto/invitation.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

vq::proto::Invitation invitation() {
  vq::proto::Invitation inv;
  inv.Version = 1;
  inv.PeerID = "peer-0001";
  inv.Alias = "fuzz";
  inv.RelayURL = "https://relay.test:8443";
  inv.TLSPin = std::string(64, 'a');
  inv.ClaimToken = std::string(32, 'c');
  inv.PairKey = std::string(43, 'A');
  inv.OperatorPubKey = "AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  inv.ExpiresAt = "2030-01-01T00:00:00Z";
  return inv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vq::proto::Invitation inv = invitation();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = vq::hostui::decodeHostState(text);
  if (!state) return 0;
  std::string encoded = vq::hostui::encodeHostState(*state);
  check(!encoded.empty() && encoded.back() == '\n');
  auto again = vq::hostui::decodeHostState(encoded);
  check(again.has_value() && *again == *state);
  (void)vq::hostui::verifyHostStateBinding(*state, inv);
  return 0;
}
