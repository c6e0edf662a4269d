// The memory JSON trees are read into: a bump allocator (Arena) in a few large blocks, and the
// store those large blocks come from and go back to (BlockStore), which keeps freed ones for the
// next tree up to one cap for the whole process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/json_node.h"

namespace torvane::json {

// Large blocks are mapped on their own and, when their tree goes, kept for the next tree: on a
// large text, faulting in fresh pages (each one zeroed by the kernel) costs more than reading
// the text into them, and a reader is mostly called again and again (a line, a request, a file
// after another). Kept blocks are handed to the kernel with MADV_FREE, so their pages go back
// whenever memory runs short and are written again as they are otherwise.
//
// One store serves the whole process, so a block freed on one thread serves the next tree on any
// other (a line read on one thread is often let go on another), and it keeps at most
// `kept_most` bytes: a block that would pass the cap is unmapped at once.
class BlockStore {
 public:
  static constexpr std::size_t large = std::size_t{1} << 20;
  static constexpr std::size_t kept_most = std::size_t{1} << 30;

  // A block of at least `size` bytes; `size` becomes its whole size (whole pages).
  static std::byte* take(std::size_t& size);
  // Back to the store, or unmapped when the cap leaves no room.
  static void give(std::byte* block, std::size_t size);
  // The bytes the store keeps now.
  static std::size_t kept_bytes();
};

// A bump allocator in a few large blocks. Nothing in it is destroyed one by one: nodes kept in
// it never own anything (only roots, which live outside it, hold the arena itself). A wiped
// arena overwrites what it handed out before its blocks go.
class Arena {
 public:
  explicit Arena(std::size_t first_block, Storage storage = Storage::Plain)
      : next_block_(first_block < 1024 ? 1024 : first_block), storage_(storage) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // The roots sharing this arena; the last one to go deletes it.
  std::atomic<std::size_t> roots{0};

  void* allocate(std::size_t bytes, std::size_t align) {
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(align - 1);
    if (next_ == nullptr || at + bytes > reinterpret_cast<std::uintptr_t>(end_)) {
      at = reinterpret_cast<std::uintptr_t>(start_block(bytes, align));
    }
    next_ = reinterpret_cast<std::byte*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }

  template <class T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
  }

 private:
  struct Block {
    std::byte* start;
    std::size_t size;
    bool mapped;
    std::size_t used = 0;  // known once the next block is taken; the last one's is next_
  };

  // Opens a new block with room for `bytes` at `align`; answers the aligned place in it.
  std::byte* start_block(std::size_t bytes, std::size_t align);
  std::byte* new_block(std::size_t& size);

  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  std::size_t next_block_;
  Storage storage_;
};

}  // namespace torvane::json
