#include "cmd/notes/cached_note.h"

#include "util/case_fold.h"

namespace torvane {

void SharedNote::fold() const {
  std::call_once(folded_once_, [this] { folded_ = fold_case(note_.content); });
}

std::string_view SharedNote::search_text() const {
  fold();
  return folded_ ? std::string_view(*folded_) : std::string_view(note_.content);
}

bool SharedNote::searches_content() const {
  fold();
  return !folded_;
}

}  // namespace torvane
