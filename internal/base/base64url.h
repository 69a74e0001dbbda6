// Base64url (RFC 4648 section 5) without padding.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::base64url {

std::string Encode(std::string_view bytes);

// Strict decoding: the URL-safe alphabet only ("=" is an error), unused low bits of
// the last character zero, a length that is not 1 mod 4. CR and LF are skipped.
Result<std::string> Decode(std::string_view text);

}  // namespace vq::base64url

namespace vq::base64std {

// The standard alphabet of RFC 4648 section 4, with "=" padding (what .NET's
// Convert.FromBase64String reads, and the form of SSH key texts).
std::string Encode(std::string_view bytes);

// Strict decoding of that form: the standard alphabet only, a length that is a
// multiple of 4, "=" only as the last one or two characters, unused low bits zero.
// No whitespace is skipped.
Result<std::string> Decode(std::string_view text);

}  // namespace vq::base64std
