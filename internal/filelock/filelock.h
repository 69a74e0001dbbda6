// The single-instance lock: an exclusive lock on one byte of a lock file, held for
// as long as a window serves an invitation, and a reader that never blocks writers.
//
// Two handles of the same file conflict even inside one process (Windows byte-range
// locks; open-file-description locks on POSIX), and the system drops a lock when the
// process that held it ends, however it ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vq::filelock {

// "already locked by another process"; recognise it with errors::Is.
extern const Error ErrAlreadyLocked;

// The Windows LockFileEx flag values, used on every platform.
inline constexpr unsigned kLockFailImmediately = 1;  // LOCKFILE_FAIL_IMMEDIATELY
inline constexpr unsigned kLockExclusive = 2;        // LOCKFILE_EXCLUSIVE_LOCK

// Unlocks the byte and closes the file. Safe to call more than once; only the
// first call does anything. Dropping it without a call keeps the lock until the
// process ends.
using ReleaseFunc = std::function<void()>;

// Creates the directory (0700) and the file (0600) if needed and locks byte 0 with
// the given flags. Another holder gives ErrAlreadyLocked; other failures are the
// system's errors.
Result<ReleaseFunc> lockWithFlags(std::string_view path, unsigned flags);

// lockWithFlags(path, kLockExclusive | kLockFailImmediately).
Result<ReleaseFunc> TryAcquire(std::string_view path);

// Whether another handle holds the lock on an existing file. A missing file or
// directory is "not locked" and nothing is created. The probe takes the lock for
// an instant, so a TryAcquire elsewhere at that moment fails.
Result<bool> IsLockedIfExists(std::string_view path);

// The whole file, opened with full sharing so that it never hinders a writer (or a
// rename over the file). A missing file fails with an error of kind not_found:
// "open <path>: <system message>".
Result<std::string> ReadShared(std::string_view path);

}  // namespace vq::filelock
