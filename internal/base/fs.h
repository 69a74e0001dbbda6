// Small file-system helpers shared by the modules that create state on disk.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::fs {

// The directory part of a path: "." for a bare name, "/" for a file in the root.
// Both "/" and "\\" separate components on Windows.
std::string_view DirName(std::string_view path);

// A new file named prefix + random letters + suffix in the system's temporary
// directory, which only the user may read, holding `content`: its full path in UTF-8.
// Nothing is left behind on failure.
Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix,
                                   std::string_view content);
// Removes a file if it is there.
void RemoveFile(const std::string& path);

// `dir` joined with `name` by the platform's separator and cleaned lexically ("a/./b"
// is "a/b", "a/x/../b" is "a/b"), both in UTF-8, with no trailing separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `dir` and its missing ancestors, each with permission bits `perm` (on
// POSIX; Windows directories inherit their parent's ACL). An existing directory is
// success; an existing file in the way is an error.
Status MkdirAll(std::string_view dir, unsigned perm);

// The absolute form of a path: the working directory joined in front when it is
// relative ("" and "." are the working directory itself); the path as it was when
// that cannot be had. On Windows also a path without a drive, in the system's own
// spelling.
std::string AbsolutePath(const std::string& path);

}  // namespace vq::fs
