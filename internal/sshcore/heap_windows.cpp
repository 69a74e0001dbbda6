#include "internal/sshcore/heap.h"

namespace vq::sshcore {

// The process heap returns freed pages by itself and has no per-thread arenas.
void ReturnFreedHeap() {}

}  // namespace vq::sshcore
