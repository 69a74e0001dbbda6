// The allocator's hold on memory that the connections freed.
//
// Every connection brings threads (its bridge pumps, its channels' workers) whose
// buffers come and go. glibc's allocator gives threads arenas of their own and keeps
// freed blocks in them, so without a cap a burst of connections leaves the host
// holding their peak for good. The cap is set before main, ahead of any thread, for
// glibc fixes it when it makes its second arena; Windows' heap has no per-thread
// arenas and needs neither step.
#pragma once

namespace vq::sshcore {

// Hands the memory freed so far back to the system: called when a connection ends.
void ReturnFreedHeap();

}  // namespace vq::sshcore
