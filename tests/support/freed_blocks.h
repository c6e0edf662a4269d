// Watches what the program frees through operator delete: while a watch is armed, each block
// let go is searched for the watched text before it goes back to the allocator, so a test can
// tell that a secret was wiped before its buffer was freed. support/freed_blocks.cc replaces
// the global operator new and delete; a test program links it once.
//
// The test's own copies of the text must outlive the watch (a copy freed while it is armed is
// counted too), and blocks freed with std::free are not seen.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvane::testing {

class FreedBlocksWatch {
 public:
  // Arms the watch for `text` (at most 128 bytes); one watch at a time.
  explicit FreedBlocksWatch(std::string_view text);
  FreedBlocksWatch(const FreedBlocksWatch&) = delete;
  FreedBlocksWatch& operator=(const FreedBlocksWatch&) = delete;
  ~FreedBlocksWatch();

  // The blocks freed since arming that still held the text.
  std::size_t found() const;
};

}  // namespace torvane::testing
