#include "util/json_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <future>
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

// Blocks freed on different threads share the one cap: a thread that would pass it with what
// other live threads keep unmaps its block at once, and a thread's kept blocks are let go (and
// counted out) when it ends.
TEST(BlockStore, TheCapOnKeptBlocksHoldsForTheWholeProcess) {
  const std::size_t before = BlockStore::kept_bytes();
  ASSERT_LT(before, BlockStore::kept_most / 2) << "earlier tests left too much kept on this thread";
  const std::size_t room = BlockStore::kept_most - before;
  // Neither block alone passes the cap; the two together do. Never written, so never faulted in.
  const std::size_t first_size = (room / 4 * 3) & ~std::size_t{4095};
  const std::size_t second_size = (room / 2) & ~std::size_t{4095};

  std::promise<std::byte*> first_kept;
  std::promise<void> release_first;
  std::thread first([&] {
    std::size_t size = first_size;
    std::byte* block = BlockStore::take(size);
    BlockStore::give(block, size);
    first_kept.set_value(block);
    release_first.get_future().wait();
  });
  std::byte* first_block = first_kept.get_future().get();
  EXPECT_TRUE(mapped(first_block));
  EXPECT_EQ(BlockStore::kept_bytes(), before + first_size);

  // Looked at before the second thread ends, which would let go of what it kept anyway.
  std::size_t kept_with_second = 0;
  bool second_kept = true;
  std::thread second([&] {
    std::size_t size = second_size;
    std::byte* block = BlockStore::take(size);
    BlockStore::give(block, size);
    kept_with_second = BlockStore::kept_bytes();
    second_kept = mapped(block);
  });
  second.join();
  EXPECT_EQ(kept_with_second, before + first_size);
  EXPECT_FALSE(second_kept);

  release_first.set_value();
  first.join();
  EXPECT_EQ(BlockStore::kept_bytes(), before);
  EXPECT_FALSE(mapped(first_block));
}

// A large block freed with its arena is what the next arena of that size on the thread gets
// (on a thread of its own, whose store starts empty).
TEST(Arena, LargeBlocksComeBackFromTheStore) {
  std::thread([] {
    const std::size_t before = BlockStore::kept_bytes();
    std::byte* first = nullptr;
    {
      Arena arena(4 * kMiB);
      first = static_cast<std::byte*>(arena.allocate(3 * kMiB, 64));
      std::memset(first, 'x', 3 * kMiB);
    }
    EXPECT_EQ(BlockStore::kept_bytes(), before + 4 * kMiB);
    Arena again(4 * kMiB);
    auto* second = static_cast<std::byte*>(again.allocate(3 * kMiB, 64));
    EXPECT_EQ(second, first);
    EXPECT_EQ(BlockStore::kept_bytes(), before);
  }).join();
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
