// Feeds arbitrary bytes to the SFTP packet parser as a stream of length-framed
// packets, the way the server reads them, and checks that what decodes is sound:
// WRITE data lies inside its packet and attributes survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sftp/sftp_packet.h"

using namespace vq::sftp;  // NOLINT(google-build-using-namespace)

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTripAttrs(const Attrs& a) {
  std::string enc;
  EncodeAttrs(enc, a);
  auto back = DecodeAttrs(enc);
  check(back.has_value() && *back == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = DecodeAttrs(in)) roundTripAttrs(*a);

  bool first = true;
  while (in.size() >= 4) {
    std::uint32_t len = LoadU32(in.data());
    in.remove_prefix(4);
    if (len == 0 || len > kMaxPacketLength || len > in.size()) break;
    std::string body(in.substr(0, len));
    in.remove_prefix(len);
    if (first) {
      first = false;
      if (ParseInit(body)) continue;
    }
    auto q = ParseRequest(body);
    if (!q) {
      check(vq::errors::As<BadPacket>(q.error()) != nullptr);
      continue;
    }
    check(q->wire_size() == body.size());
    std::string_view d = q->data();
    if (!d.empty()) check(body.find(d) != std::string::npos);
    check(q->path.find('\0') == std::string::npos && q->path2.find('\0') == std::string::npos);
    roundTripAttrs(q->attrs);
  }
  return 0;
}
