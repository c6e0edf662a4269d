#include "util/json_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "util/secret_wipe.h"

namespace torvane::json {
namespace {

constexpr std::size_t page = 4096;

// What all the threads' stores keep together.
std::atomic<std::size_t> kept_in_process{0};

// Counts `size` more bytes as kept, unless that would pass the cap.
bool reserve_kept(std::size_t size) {
  std::size_t now = kept_in_process.load(std::memory_order_relaxed);
  do {
    if (size > BlockStore::kept_most - std::min(now, BlockStore::kept_most)) return false;
  } while (!kept_in_process.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
  return true;
}

thread_local bool thread_store_gone = false;  // trivially destroyed: readable to the thread's end

// The blocks one thread has freed.
class ThreadStore {
 public:
  ThreadStore() = default;
  ThreadStore(const ThreadStore&) = delete;
  ThreadStore& operator=(const ThreadStore&) = delete;
  ~ThreadStore() {
    thread_store_gone = true;
    for (const Kept& kept : kept_) {
      ::munmap(kept.block, kept.size);
      kept_in_process.fetch_sub(kept.size, std::memory_order_relaxed);
    }
  }

  // None once the thread's own store has gone (a tree freed by a later thread-exit destructor).
  static ThreadStore* of_this_thread() {
    if (thread_store_gone) return nullptr;
    thread_local ThreadStore store;
    return &store;
  }

  std::byte* take_kept(std::size_t& size) {
    // The smallest kept block that is large enough and not far larger.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size >= size && it->size / 8 <= size && (best == kept_.end() || it->size < best->size)) best = it;
    }
    if (best == kept_.end()) return nullptr;
    Kept found = *best;
    kept_.erase(best);
    kept_in_process.fetch_sub(found.size, std::memory_order_relaxed);
    size = found.size;
    return found.block;
  }

  bool keep(std::byte* block, std::size_t size) {
    if (!reserve_kept(size)) return false;
    ::madvise(block, size, MADV_FREE);
    kept_.push_back({block, size});
    return true;
  }

 private:
  struct Kept {
    std::byte* block;
    std::size_t size;
  };
  std::vector<Kept> kept_;
};

}  // namespace

std::byte* BlockStore::take(std::size_t& size) {
  size = (size + page - 1) & ~(page - 1);
  if (ThreadStore* store = ThreadStore::of_this_thread()) {
    if (std::byte* kept = store->take_kept(size)) return kept;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::byte*>(mapped);
}

void BlockStore::give(std::byte* block, std::size_t size) {
  ThreadStore* store = ThreadStore::of_this_thread();
  if (store != nullptr && store->keep(block, size)) return;
  ::munmap(block, size);
}

std::size_t BlockStore::kept_bytes() { return kept_in_process.load(std::memory_order_relaxed); }

Arena::~Arena() {
  if (storage_ == Storage::Wiped && !blocks_.empty()) {
    blocks_.back().used = static_cast<std::size_t>(next_ - blocks_.back().start);
    for (const Block& block : blocks_) wipe_secret(block.start, block.used);
  }
  for (const Block& block : blocks_) {
    if (block.mapped) {
      BlockStore::give(block.start, block.size);
    } else {
      std::free(block.start);
    }
  }
}

std::byte* Arena::start_block(std::size_t bytes, std::size_t align) {
  std::size_t size = std::max(bytes + align, next_block_);
  next_block_ = std::min<std::size_t>(next_block_ * 2, std::size_t{1} << 30);
  if (!blocks_.empty()) blocks_.back().used = static_cast<std::size_t>(next_ - blocks_.back().start);
  std::byte* block = new_block(size);  // may make `size` larger
  next_ = block;
  end_ = block + size;
  return reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(block) + align - 1) & ~(align - 1));
}

// Small blocks come from malloc, large ones from the block store; both are faulted in only
// where they are written. (Transparent huge pages were tried: under memory pressure their
// faults stall on compaction for far longer than they save.)
std::byte* Arena::new_block(std::size_t& size) {
  blocks_.reserve(blocks_.size() + 1);
  if (size >= BlockStore::large) {
    std::byte* block = BlockStore::take(size);
    blocks_.push_back({block, size, true});
    return block;
  }
  auto* block = static_cast<std::byte*>(std::malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  blocks_.push_back({block, size, false});
  return block;
}

}  // namespace torvane::json
