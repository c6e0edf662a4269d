/*
 * Makes a note's folded text and pair sketch once, on first need, and keeps the memos readers
 * offer. The const queries call fold() first, so none sees a half-made result.
 */
#include "cmd/notes/cached_note.h"

#include "cmd/notes/case_fold.h"

namespace torvane {

namespace {
constexpr std::size_t kSketchedContent = 1024;
}  // namespace

void SharedNote::fold() const {
  std::call_once(folded_once_, [this] {
    folded_ = fold_case(note_.content);
    const std::string_view text = folded_ ? std::string_view(*folded_) : std::string_view(note_.content);
    if (text.size() >= kSketchedContent) sketch_ = std::make_unique<const PairSketch>(PairSketch::of(text));
  });
}

std::string_view SharedNote::search_text() const {
  fold();
  return folded_ ? std::string_view(*folded_) : std::string_view(note_.content);
}

bool SharedNote::searches_content() const {
  fold();
  return !folded_;
}

SharedNote::~SharedNote() {
  for (auto& slot : memos_) delete slot.load(std::memory_order_relaxed);
}

void SharedNote::keep_memo(std::unique_ptr<const NoteMemo> memo) const {
  for (auto& slot : memos_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      // The release store pairs with the acquire load in find_memo, so a reader that sees the
      // pointer sees a finished memo. With every slot taken, the memo is simply destroyed on
      // return.
      slot.store(memo.release(), std::memory_order_release);
      return;
    }
  }
}

bool SharedNote::may_hold(const PairSketch& needle) const {
  fold();
  return sketch_ == nullptr || sketch_->may_hold(needle);
}

}  // namespace torvane
