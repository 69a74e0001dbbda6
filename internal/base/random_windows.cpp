#include <windows.h>
// bcrypt.h needs the Windows types above.
#include <bcrypt.h>

#include "internal/base/random.h"

namespace vq {

Result<std::string> SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Error("secure random source: BCryptGenRandom failed");
  return out;
}

}  // namespace vq
