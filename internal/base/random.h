// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/result.h"

namespace vq {

// Exactly n bytes; a short read is an error.
Result<std::string> SecureRandomBytes(std::size_t n);

// A number drawn from the same source, all 64 bits random.
inline Result<std::uint64_t> SecureRandomUint64() {
  VQ_ASSIGN_OR_RETURN(std::string bytes, SecureRandomBytes(8));
  std::uint64_t n = 0;
  for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

}  // namespace vq
