#include "internal/proto/atomic_file.h"

#include <charconv>
#include <utility>

#include "internal/base/fs.h"
#include "internal/base/random.h"
#include "internal/proto/atomic_file_sys.h"

namespace vq::proto {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp-";

// Owns the temporary file until it has been renamed into place: on every way out
// before that, the file is closed and removed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (file_ != sys::kNoFile) sys::closeFile(file_);
    if (!path_.empty()) sys::removeFile(path_);
  }

  Status Create(const std::string& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      VQ_ASSIGN_OR_RETURN(std::uint64_t n, SecureRandomUint64());
      std::string path = sys::joinPath(dir, TemporaryName(n));
      VQ_ASSIGN_OR_RETURN(sys::FileHandle file, sys::createNew(path));
      if (file != sys::kNoFile) {
        file_ = file;
        path_ = std::move(path);
        return Ok();
      }
    }
    return Error("open " + sys::joinPath(dir, ".tmp-*") + ": too many existing temporary files");
  }

  Status Fill(std::string_view data, unsigned perm) {
    return sys::fillAndClose(std::exchange(file_, sys::kNoFile), path_, data, perm);
  }

  Status RenameTo(const std::string& target) {
    VQ_TRY(sys::renameOver(path_, target));
    path_.clear();
    return Ok();
  }

 private:
  sys::FileHandle file_ = sys::kNoFile;
  std::string path_;
};

}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, unsigned perm) {
  VQ_TRY(sys::checkPath(path));
  std::string dir(fs::DirName(path));
  VQ_TRY(fs::MkdirAll(dir, 0700));
  TempFile tmp;
  VQ_TRY(tmp.Create(dir));
  VQ_TRY(tmp.Fill(data, perm));
  VQ_TRY(tmp.RenameTo(std::string(path)));
  // The rename itself must reach the disk too; a failure here loses nothing that
  // the caller could act on.
  sys::syncDirectory(dir);
  return Ok();
}

std::string TemporaryName(std::uint64_t n) {
  return std::string(kTemporaryPrefix) + std::to_string(n);
}

bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const std::string_view digits = name.substr(kTemporaryPrefix.size());
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, n);
  // Exactly the writer's spelling: no sign, no leading zero, nothing after the number.
  return ec == std::errc() && at == end && TemporaryName(n) == name;
}

}  // namespace vq::proto
