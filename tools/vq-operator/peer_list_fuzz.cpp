// Reads arbitrary text as the relay's peer list; whatever decodes is written back,
// read again unchanged, and shown as a table without a control character in it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/vq-operator/peer_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = vq::opclient::DecodePeerList(text);
  if (!rows) return 0;
  auto again = vq::opclient::DecodePeerList(vq::opclient::EncodePeerListJSON(*rows));
  if (!again || *again != *rows) std::abort();
  for (unsigned char c : vq::opclient::FormatPeerTable(*rows)) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
  return 0;
}
