// Replacing a file's contents all at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::proto {

// Creates the file's directory (and missing ancestors, 0700), writes `data` to a new
// ".tmp-<random>" file beside the target with permission bits `perm`, flushes it to
// stable storage and renames it over the target, then flushes the directory.
// Readers see the old file or the new one, never a partial one; on any failure the
// temporary file is removed and the target keeps its previous contents.
Status WriteFileAtomic(std::string_view path, std::string_view data, unsigned perm);

// A process killed inside WriteFileAtomic leaves its temporary file behind. This
// removes every file in the folder of `path` that bears a name WriteFileAtomic gives
// its temporary files, and nothing else: no other name, no directory, nothing in
// another folder. Only for a caller that knows no other write into that folder is
// under way, such as the holder of the lock that guards it. A missing folder is no
// error; otherwise the first failure is returned after trying every file.
Status RemoveStaleTemporaries(std::string_view path);

// ".tmp-" followed by `n` in decimal, the name of one temporary file.
std::string TemporaryName(std::uint64_t n);
// Whether `name` is TemporaryName(n) for some n.
bool IsTemporaryName(std::string_view name);

}  // namespace vq::proto
