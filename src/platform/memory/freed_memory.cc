#include "platform/memory/freed_memory.h"

#include <malloc.h>

namespace torvane {

namespace {
// Above this much free memory at the top of the heap, the rest goes back to the system.
constexpr int kKeptAtMost = 512 << 20;
}  // namespace

void keep_freed_memory_for_reuse() {
  // No separate mappings: a thread's heap still maps what it cannot hold (over 64 MB).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, kKeptAtMost);
}

}  // namespace torvane
