// Replacing a file's contents all at once.
#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace vq::proto {

// Creates the file's directory (and missing ancestors, 0700), writes `data` to a new
// ".tmp-<random>" file beside the target with permission bits `perm`, flushes it to
// stable storage and renames it over the target, then flushes the directory.
// Readers see the old file or the new one, never a partial one; on any failure the
// temporary file is removed and the target keeps its previous contents.
Status WriteFileAtomic(std::string_view path, std::string_view data, unsigned perm);

}  // namespace vq::proto
