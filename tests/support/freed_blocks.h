// Watches what the program frees: while a watch is armed, each block let go is searched for the
// watched text before it goes back to the allocator, so a test can tell that a secret was wiped
// before its buffer was freed. support/freed_blocks.cc replaces the global operator new and
// delete and wraps the C library's `free` and `realloc`, so blocks freed by operator delete,
// by std::free (our arenas, GLib, OpenSSL) and outgrown by realloc are all seen; a test program
// links it once.
//
// Every freed block is zeroed after the look, armed or not, so a block handed out again holds
// nothing of an earlier owner: a hit is a block whose last owner left the text. The test's own
// copies of the text must outlive the watch or be wiped (one freed while armed is counted).
//
// What the watch cannot see: a text on the stack or inside a live object (a short std::string
// keeps up to 15 bytes inside itself), and memory handed back by munmap. A short secret is
// seen once it sits in a heap block: a JSON value's string object, an arena, a vector of
// records, a thread's copy of its function.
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
