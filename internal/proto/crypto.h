// The few primitives the records need, on OpenSSL: SHA-256 and AES-256-GCM.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::proto {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// The 32-byte digest.
std::string Sha256(std::string_view data);

// AES-256-GCM with a 12-byte nonce: ciphertext (same length as plaintext) followed
// by the 16-byte tag.
Result<std::string> SealAES256GCM(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view plaintext);
// The inverse; any change to the sealed bytes, the key, nonce or associated data
// fails with "message authentication failed".
Result<std::string> OpenAES256GCM(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view sealed);

}  // namespace vq::proto
