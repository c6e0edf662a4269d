#include "support/freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

// The allocator's own entry points, which the wrappers below forward to: AddressSanitizer's
// interceptors where it is the allocator, else the C library's.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_get_ownership(const volatile void* block);
extern "C" void __interceptor_free(void* block);
extern "C" void* __interceptor_realloc(void* block, std::size_t size);
namespace {
void real_free(void* block) { __interceptor_free(block); }
void* real_realloc(void* block, std::size_t size) { return __interceptor_realloc(block, size); }
// The sanitizer frees blocks of its own start-up allocator through here too; only blocks its
// main allocator owns are looked at.
bool owned(const void* block) { return __sanitizer_get_ownership(block) != 0; }
}  // namespace
// The wrappers run before the sanitizer has mapped its shadow memory (its start-up frees through
// them): they must not be instrumented.
#define TV_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#else
extern "C" void __libc_free(void* block);
extern "C" void* __libc_realloc(void* block, std::size_t size);
namespace {
void real_free(void* block) { __libc_free(block); }
void* real_realloc(void* block, std::size_t size) { return __libc_realloc(block, size); }
bool owned(const void*) { return true; }
}  // namespace
#define TV_UNINSTRUMENTED
#endif

namespace torvane::testing {
namespace {

// Plain storage: the watch must not allocate what it watches.
char watched[128];
std::size_t watched_size = 0;
std::atomic<bool> armed{false};
// Set once the program's own constructors run; before that every block passes straight through.
bool ready = false;
__attribute__((constructor)) void mark_ready() { ready = true; }

TV_UNINSTRUMENTED bool is_armed() { return __atomic_load_n(reinterpret_cast<const bool*>(&armed), __ATOMIC_ACQUIRE); }
TV_UNINSTRUMENTED bool watching(void* block) { return __atomic_load_n(&ready, __ATOMIC_ACQUIRE) && owned(block); }
std::atomic<std::size_t> hits{0};

void look_at(void* block) {
  if (::memmem(block, ::malloc_usable_size(block), watched, watched_size) != nullptr) {
    hits.fetch_add(1, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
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

// Every block the program or a library frees passes here, operator delete's too. Each is
// zeroed as it goes, armed or not, so a block handed out again carries no bytes of an earlier
// owner: what the watch finds, the block's last owner left there.
extern "C" TV_UNINSTRUMENTED void free(void* block) noexcept {
  if (block == nullptr) return;
  if (!torvane::testing::watching(block)) {
    real_free(block);
    return;
  }
  if (torvane::testing::is_armed()) torvane::testing::look_at(block);
  std::memset(block, 0, ::malloc_usable_size(block));
  real_free(block);
}

// A block that realloc moves is let go inside the allocator: while armed, the move is made here
// so that the old block is looked at as it goes.
extern "C" TV_UNINSTRUMENTED void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr || !torvane::testing::watching(block) || !torvane::testing::is_armed()) {
    return real_realloc(block, size);
  }
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
  free(block);
  return moved;
}

// Every unaligned form, so that a block is always freed by the form that matches its allocation
// (the sanitizers check that); the aligned forms stay the library's.
void* operator new(std::size_t size) { return torvane::testing::allocate(size); }
void* operator new[](std::size_t size) { return torvane::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
