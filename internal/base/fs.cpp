#include "internal/base/fs.h"

#include <filesystem>

namespace vq::fs {

std::string JoinPath(std::string_view dir, std::string_view name) {
  namespace stdfs = std::filesystem;
  stdfs::path p(std::u8string(dir.begin(), dir.end()));
  p /= stdfs::path(std::u8string(name.begin(), name.end()));
  std::u8string s = p.lexically_normal().u8string();
  // A directory joined with a name never keeps a trailing separator.
  while (s.size() > 1 && (s.back() == u8'/' || s.back() == u8'\\') && s[s.size() - 2] != u8':') {
    s.pop_back();
  }
  return std::string(s.begin(), s.end());
}

}  // namespace vq::fs
