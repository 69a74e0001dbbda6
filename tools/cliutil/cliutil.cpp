#include "tools/cliutil/cliutil.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/hex.h"
#include "internal/proto/atomic_file.h"
#include "internal/proto/crypto.h"

namespace vq::cliutil {

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Error("invalid duration \"" + std::string(text) +
                 "\" (write it like 90s, 15m, 2h or 1500ms)");
  };
  // Beyond this a point in time "now + duration" no longer fits the clocks.
  constexpr std::uint64_t kMaxMs = 36500ULL * 86'400'000;
  auto too_long = [&] {
    return Error("duration \"" + std::string(text) + "\" is too long (at most 36500d)");
  };
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
    if (n > kMaxMs) return too_long();
    ++i;
  }
  if (i == 0) return bad();
  std::string_view unit = text.substr(i);
  std::uint64_t unit_ms;
  if (unit == "ms") {
    unit_ms = 1;
  } else if (unit.empty() || unit == "s") {
    unit_ms = 1000;
  } else if (unit == "m") {
    unit_ms = 60'000;
  } else if (unit == "h") {
    unit_ms = 3'600'000;
  } else if (unit == "d") {
    unit_ms = 86'400'000;
  } else {
    return bad();
  }
  if (n > kMaxMs / unit_ms) return too_long();
  if (n == 0) return Error("duration \"" + std::string(text) + "\" must be positive");
  return std::chrono::milliseconds(static_cast<std::int64_t>(n * unit_ms));
}

Status WriteSecretFile(const std::string& path, std::string_view data) {
  VQ_TRY(proto::WriteFileAtomic(path, data, 0600));
  return MakeOwnerOnly(path);
}

Result<std::string> ReadFile(const std::string& path) {
  // Through a path made from UTF-8, so that a Chinese user name survives on Windows.
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in) return Error("cannot read " + path + ": " + std::strerror(errno), ErrorKind::not_found);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::string> ReadSecretFile(const std::string& path) {
  VQ_TRY(CheckOwnerOnly(path));
  return ReadFile(path);
}

std::string TokenDigest(std::string_view token) { return hex::Encode(proto::Sha256(token)); }

}  // namespace vq::cliutil
