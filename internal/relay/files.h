// Small file helpers of the relay: whole files, secret files (refused when others
// may read them), token digests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/fs.h"
#include "internal/base/result.h"

namespace vq::relay {

// ErrorKind::not_found when the file is not there.
Result<std::string> ReadWholeFile(const std::string& path);
// As ReadWholeFile, and an error when group or others may read the file.
Result<std::string> ReadSecretFile(const std::string& path);
// Lower-case hex SHA-256 of a token: the only form in which a token is kept.
std::string TokenDigest(std::string_view token);
// `path` made absolute against the working directory (internal/base/fs.h).
using fs::AbsolutePath;

}  // namespace vq::relay
