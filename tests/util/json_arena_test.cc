#include "util/json_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace torvane::json {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether the page at `block` is still mapped: mincore answers ENOMEM for an unmapped range.
bool mapped(std::byte* block) {
  unsigned char resident = 0;
  return ::mincore(block, 4096, &resident) == 0 || errno != ENOMEM;
}

// The store keeps at most its cap for the whole process, whichever threads free the blocks: a
// block that would pass it is unmapped at once.
TEST(BlockStore, TheCapOnKeptBlocksHoldsForTheWholeProcess) {
  const std::size_t before = BlockStore::kept_bytes();
  ASSERT_LT(before, BlockStore::kept_most / 2) << "earlier tests left too much kept";
  const std::size_t room = BlockStore::kept_most - before;
  // Neither block alone passes the cap; the two together do, and the first is too small to
  // serve the second. Never written, so never faulted in.
  const std::size_t first_size = (room / 2) & ~std::size_t{4095};
  const std::size_t second_size = (room / 4 * 3) & ~std::size_t{4095};

  std::byte* first_block = nullptr;
  std::thread([&] {
    std::size_t size = first_size;
    first_block = BlockStore::take(size);
    BlockStore::give(first_block, size);
  }).join();
  EXPECT_TRUE(mapped(first_block));
  EXPECT_EQ(BlockStore::kept_bytes(), before + first_size);

  std::size_t kept_with_second = 0;
  bool second_kept = true;
  std::thread([&] {
    std::size_t size = second_size;
    std::byte* block = BlockStore::take(size);
    BlockStore::give(block, size);
    kept_with_second = BlockStore::kept_bytes();
    second_kept = mapped(block);
  }).join();
  EXPECT_EQ(kept_with_second, before + first_size);
  EXPECT_FALSE(second_kept);

  // Taken back, so that what later tests see is what they make.
  std::size_t size = first_size;
  EXPECT_EQ(BlockStore::take(size), first_block);
  EXPECT_EQ(BlockStore::kept_bytes(), before);
  ::munmap(first_block, size);
}

// A large block freed with its arena is what the next arena of that size gets, on the same
// thread or another: a tree is often let go on another thread than the one that read it (the
// driver reads a line, a task drops it). The store may hold blocks of earlier tests, so the
// block is known by its place.
TEST(Arena, LargeBlocksComeBackFromTheStoreOnAnyThread) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "freed on another thread" : "freed on this thread");
    auto arena = std::make_unique<Arena>(4 * kMiB);
    auto* first = static_cast<std::byte*>(arena->allocate(3 * kMiB, 64));
    std::memset(first, 'x', 3 * kMiB);
    const std::size_t kept_while_used = BlockStore::kept_bytes();
    if (elsewhere) {
      std::thread([&] { arena.reset(); }).join();
    } else {
      arena.reset();
    }
    EXPECT_GE(BlockStore::kept_bytes(), kept_while_used + 4 * kMiB);
    Arena again(4 * kMiB);
    EXPECT_EQ(again.allocate(3 * kMiB, 64), first);
    EXPECT_EQ(BlockStore::kept_bytes(), kept_while_used);
  }
}

// Allocations are aligned as asked, never overlap, and a request larger than any block so far
// gets a block of its own.
TEST(Arena, AllocationsAreAlignedAndApart) {
  Arena arena(1024);
  std::vector<std::pair<std::byte*, std::size_t>> taken;
  for (std::size_t i = 0; i < 2000; ++i) {
    const std::size_t bytes = 1 + (i * 37) % 700;
    const std::size_t align = std::size_t{1} << (i % 7);
    auto* at = static_cast<std::byte*>(arena.allocate(bytes, align));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % align, 0u);
    std::memset(at, static_cast<int>(i), bytes);
    taken.emplace_back(at, bytes);
  }
  auto* big = static_cast<std::byte*>(arena.allocate(3 * kMiB, 16));
  std::memset(big, 0xee, 3 * kMiB);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto [at, bytes] = taken[i];
    for (std::size_t k = 0; k < bytes; ++k) ASSERT_EQ(at[k], static_cast<std::byte>(i)) << i;
  }
}

}  // namespace
}  // namespace torvane::json
