#include "testing/tempdir/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/hex.h"
#include "internal/base/random.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string toUtf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "TempDir: %s\n", why.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) fail("no temporary directory: " + ec.message());
  // A fresh random name per try; create_directory reports a name that is taken.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = SecureRandomBytes(6);
    if (!suffix) fail(suffix.error().message());
    fs::path dir = base / fromUtf8(std::string(prefix) + hex::Encode(*suffix));
    if (!fs::create_directory(dir, ec)) {
      if (ec) fail("create " + toUtf8(dir) + ": " + ec.message());
      continue;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) fail("chmod " + toUtf8(dir) + ": " + ec.message());
    path_ = toUtf8(dir);
    return;
  }
  fail("every name tried under " + toUtf8(base) + " was taken");
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(fromUtf8(path_), ec);
}

std::filesystem::path TempDir::Root() const { return fromUtf8(path_); }

std::string TempDir::Join(std::string_view name) const {
  return toUtf8(fromUtf8(path_) / fromUtf8(name));
}

}  // namespace vq::testing
