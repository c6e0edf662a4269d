#include "support/freed_blocks.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace torvane::testing {
namespace {

// Plain storage: the watch must not allocate what it watches.
char watched[128];
std::size_t watched_size = 0;
std::atomic<bool> armed{false};
std::atomic<std::size_t> hits{0};

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (armed.load(std::memory_order_acquire) &&
      ::memmem(block, ::malloc_usable_size(block), watched, watched_size) != nullptr) {
    hits.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(block);
}

}  // namespace

FreedBlocksWatch::FreedBlocksWatch(std::string_view text) {
  if (text.empty() || text.size() > sizeof watched || armed.load()) throw std::logic_error("bad freed-blocks watch");
  std::memcpy(watched, text.data(), text.size());
  watched_size = text.size();
  hits.store(0);
  armed.store(true, std::memory_order_release);
}

FreedBlocksWatch::~FreedBlocksWatch() { armed.store(false, std::memory_order_release); }

std::size_t FreedBlocksWatch::found() const { return hits.load(); }

}  // namespace torvane::testing

// Every unaligned form, so that a block is always freed by the form that matches its allocation
// (the sanitizers check that); the aligned forms stay the library's.
void* operator new(std::size_t size) { return torvane::testing::allocate(size); }
void* operator new[](std::size_t size) { return torvane::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { torvane::testing::release(block); }
void operator delete[](void* block) noexcept { torvane::testing::release(block); }
void operator delete(void* block, std::size_t) noexcept { torvane::testing::release(block); }
void operator delete[](void* block, std::size_t) noexcept { torvane::testing::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { torvane::testing::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { torvane::testing::release(block); }
