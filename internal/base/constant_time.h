// Comparison whose time does not depend on where the inputs differ.
#pragma once

#include <string_view>

namespace vq {

// Every byte is compared whatever the earlier bytes gave; only the lengths leak.
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace vq
