#include "internal/sshcore/heap.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vq::sshcore {
namespace {

#if defined(__GLIBC__)
// Two arenas: the main one and one that every other thread shares. Contention is low,
// since the data path allocates little per byte.
const bool arenas_limited = [] { return mallopt(M_ARENA_MAX, 2) == 1; }();
#endif

}  // namespace

void ReturnFreedHeap() {
#if defined(__GLIBC__)
  (void)arenas_limited;
  malloc_trim(0);
#endif
}

}  // namespace vq::sshcore
