#include "cmd/velmoro-quist-host/entry.h"

#include <filesystem>
#include <system_error>

namespace vq::entry {
namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string toUtf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace

std::string FindBuiltinInvitation(const std::string& executable_path) {
  std::vector<fs::path> candidates;
  if (!executable_path.empty()) {
    fs::path dir = fromUtf8(executable_path).parent_path();
    candidates.push_back(dir / "invite.json");
    candidates.push_back((dir / ".." / "Resources" / "invite.json").lexically_normal());
  }
  candidates.emplace_back("invite.json");
  for (const fs::path& p : candidates) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (!ec && fs::is_regular_file(st)) return toUtf8(p);
  }
  return {};
}

}  // namespace vq::entry
