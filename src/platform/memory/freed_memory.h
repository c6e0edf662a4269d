// How the allocator treats large blocks. By default glibc maps every block over 32 MB on its
// own and unmaps it when freed, so each large reply or argument (a 50 MB note read, saved or
// hashed) starts on pages the kernel must fault in and zero again: on a virtual machine that
// costs about as much as the work itself. Kept in the heap instead, a freed block serves the next
// large request at once.
#pragma once

namespace torvane {

// Large blocks come from the heap and freed memory stays for reuse, up to a bound past which
// the top of the heap is still handed back to the system. Called once at start-up.
void keep_freed_memory_for_reuse();

}  // namespace torvane
