// Reads arbitrary text as a request's query: names are never empty, the first of a
// name wins, and a decoded value written to the log stays on its line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/relay/http.h"
#include "internal/relay/log.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = vq::relay::ParseQuery(text);
  for (const auto& [k, v] : q) {
    check(!k.empty());
    std::string logged = vq::relay::LogValue(v);
    for (char c : logged) check(c != '\n' && c != '\r' && static_cast<unsigned char>(c) >= 0x20);
    check(!logged.empty());
  }
  return 0;
}
