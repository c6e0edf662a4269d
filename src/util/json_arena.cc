#include "util/json_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "util/secret_wipe.h"

namespace torvane::json {
namespace {

constexpr std::size_t page = 4096;

// The blocks freed and kept, for whichever thread reads the next tree: a tree is often read on
// one thread and let go on another (the driver reads a line, a task drops it), and a store of
// each thread's own would leave the reader with fresh pages every time. Blocks are large, so
// the one lock is taken once per megabyte or more.
class KeptBlocks {
 public:
  std::byte* take(std::size_t& size) {
    std::lock_guard guard(mutex_);
    // The smallest kept block that is large enough and not far larger.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size >= size && it->size / 8 <= size && (best == kept_.end() || it->size < best->size)) best = it;
    }
    if (best == kept_.end()) return nullptr;
    const Kept found = *best;
    kept_.erase(best);
    kept_bytes_ -= found.size;
    size = found.size;
    return found.block;
  }

  // False when keeping it would pass the cap.
  bool keep(std::byte* block, std::size_t size) {
    ::madvise(block, size, MADV_FREE);
    std::lock_guard guard(mutex_);
    if (size > BlockStore::kept_most - std::min(kept_bytes_, BlockStore::kept_most)) return false;
    kept_.push_back({block, size});
    kept_bytes_ += size;
    return true;
  }

  std::size_t kept_bytes() {
    std::lock_guard guard(mutex_);
    return kept_bytes_;
  }

 private:
  struct Kept {
    std::byte* block;
    std::size_t size;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: a tree let go by a static's destructor at the process's end still finds it,
// and what it keeps goes with the process.
KeptBlocks& kept_blocks() {
  static KeptBlocks* const blocks = new KeptBlocks;
  return *blocks;
}

}  // namespace

std::byte* BlockStore::take(std::size_t& size) {
  size = (size + page - 1) & ~(page - 1);
  if (std::byte* kept = kept_blocks().take(size)) return kept;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::byte*>(mapped);
}

void BlockStore::give(std::byte* block, std::size_t size) {
  if (!kept_blocks().keep(block, size)) ::munmap(block, size);
}

std::size_t BlockStore::kept_bytes() { return kept_blocks().kept_bytes(); }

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
