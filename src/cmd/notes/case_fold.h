// The per-character case fold used by case-insensitive search: every character replaced by its
// own full lower-case mapping, without context (a capital sigma always becomes "σ"), as
// `append_lower_char` gives it. Searched with `find_folded` (folded_find.h) and a lower-cased
// needle.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace torvane {

// The fold of `text`, or none when folding would change nothing but ASCII letters: the text
// itself then serves, since `find_folded` lowers ASCII letters as it goes. Invalid UTF-8 folds
// as U+FFFD.
std::optional<std::string> fold_case(std::string_view text);

// The bytes [begin, end) of the fold of `text` mapped back onto `text`: from the start of the
// character that gave byte `begin` to the end of the one that gave byte `end - 1`. `begin` <
// `end` <= the fold's length.
std::pair<std::size_t, std::size_t> unfold_range(std::string_view text, std::size_t begin, std::size_t end);

}  // namespace torvane
