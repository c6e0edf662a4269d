// The processes below this one, found by walking /proc: how a child's keeper (a subreaper)
// finds every process of the tree it keeps, also those that left its process group. Written
// to run in a fork of a threaded process: no allocation, no locks.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace torvane {

// The most processes one walk lists; a larger tree is cut there.
inline constexpr int kMaxDescendants = 4096;

// The process an entry of /proc names by its digits; 0 for any other entry.
pid_t process_named(std::string_view name);

// Fills `tree` (room for kMaxDescendants) with this process first, then every descendant, by
// walking /proc until no new one turns up; answers how many.
int list_descendants(pid_t* tree);

}  // namespace torvane
