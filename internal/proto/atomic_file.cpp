#include "internal/proto/atomic_file.h"

#include <charconv>

namespace vq::proto {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp-";

}  // namespace

std::string TemporaryName(std::uint64_t n) {
  return std::string(kTemporaryPrefix) + std::to_string(n);
}

bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const std::string_view digits = name.substr(kTemporaryPrefix.size());
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, n);
  // Exactly the writer's spelling: no sign, no leading zero, nothing after the number.
  return ec == std::errc() && at == end && TemporaryName(n) == name;
}

}  // namespace vq::proto
