#include "internal/filelock/filelock.h"

namespace vq::filelock {

const Error ErrAlreadyLocked("already locked by another process");

Result<ReleaseFunc> TryAcquire(std::string_view path) {
  return lockWithFlags(path, kLockExclusive | kLockFailImmediately);
}

}  // namespace vq::filelock
