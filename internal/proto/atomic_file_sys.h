// The system calls under WriteFileAtomic, one set per platform (atomic_file_posix.cpp,
// atomic_file_windows.cpp); the steps around them are shared (atomic_file.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::proto::sys {

// An open file: a descriptor, or a HANDLE; -1 is no file on both.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Refuses a path the system would read differently from the caller.
Status checkPath(std::string_view path);
// `dir` and `name` joined by the system's separator.
std::string joinPath(const std::string& dir, std::string_view name);
// Creates `path` for writing only if nothing has that name: the open file, or kNoFile
// when the name is taken.
Result<FileHandle> createNew(const std::string& path);
// Gives the file `perm` where the system has permission bits, writes all of `data`,
// puts it on stable storage and closes the file; `file` is closed on every way out.
Status fillAndClose(FileHandle file, const std::string& path, std::string_view data, unsigned perm);
// Renames `path` over `target`.
Status renameOver(const std::string& path, const std::string& target);
void closeFile(FileHandle file);
void removeFile(const std::string& path);
// Puts a rename into `dir` on stable storage, where that is a step of its own.
void syncDirectory(const std::string& dir);

}  // namespace vq::proto::sys
