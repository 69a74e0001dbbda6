#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#include "internal/sshcore/heap.h"

// Under a sanitizer the allocator is the sanitizer's own, and glibc's serves only the
// C library's internal allocations. Trimming glibc's heap then does nothing useful,
// and it is harmful: the first trim would set up glibc's allocator on a connection's
// thread, whose arena glibc then counts as the main thread's, and a later thread exit
// fails glibc's arena accounting assertion.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQ_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VQ_SANITIZER_ALLOCATOR)
#define VQ_TRIM_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace vq::sshcore {
namespace {

#if defined(VQ_TRIM_GLIBC_HEAP)
// Two arenas: the main one and one that every other thread shares. Contention is low,
// since the data path allocates little per byte.
const bool arenas_limited = [] { return mallopt(M_ARENA_MAX, 2) == 1; }();
#endif

}  // namespace

void ReturnFreedHeap() {
#if defined(VQ_TRIM_GLIBC_HEAP)
  (void)arenas_limited;
  malloc_trim(0);
#endif
}

}  // namespace vq::sshcore
