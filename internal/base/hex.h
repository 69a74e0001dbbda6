// Lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace vq::hex {

std::string Encode(std::string_view bytes);
bool IsLowerHexDigit(char c);

}  // namespace vq::hex
