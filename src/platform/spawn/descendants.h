// The processes below this one, found by walking /proc: how a child's keeper (a subreaper)
// finds every process of the tree it keeps, also those that left its process group. Written
// to run in a fork of a threaded process: no allocation, no locks.
#pragma once

#include <sys/types.h>

namespace torvane {

// The most processes one walk lists; a larger tree is cut there.
inline constexpr int kMaxDescendants = 4096;

// Fills `tree` (room for kMaxDescendants) with this process first, then every descendant, by
// walking /proc until no new one turns up; answers how many.
int list_descendants(pid_t* tree);

}  // namespace torvane
