// The PROXY protocol header a node reads from its load balancer: never a crash, a
// length within its bound, and a done header no longer than what was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/relay/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = vq::relay::ParseProxyHeader(in);
  if (h.length > vq::relay::kProxyHeaderMax + 0xFFFF) std::abort();
  if (h.state == vq::relay::ProxyHeader::State::done && h.length > size) std::abort();
  return 0;
}
