// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"

namespace vq {

// Exactly n bytes; a short read is an error.
Result<std::string> SecureRandomBytes(std::size_t n);

}  // namespace vq
