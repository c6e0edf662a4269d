// Note contents searched case-insensitively: the bytes before the first NUL are the text, the
// rest the query. The search that lowers ASCII as it goes finds what a search in a lowered copy
// finds, and for valid UTF-8 the kept fold equals lowering every character, and a match in it
// maps back onto whole characters of the text. The text's byte-pair sketch never rules out a
// needle that is there.
#include <string>

#include "cmd/etapi/notes_read/folded_find.h"
#include "cmd/notes/case_fold.h"
#include "cmd/notes/pair_sketch.h"
#include "fuzz/fuzz_target.h"
#include "util/unicode.h"

namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool starts_character(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane;
  const std::string_view input = fuzz_bytes(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view text = input.substr(0, cut);
  const std::string_view query = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::string needle = ascii_lowered(query);
  FUZZ_ASSERT(find_folded(text, needle) == ascii_lowered(text).find(needle));
  if (find_folded(text, needle) != std::string_view::npos) {
    FUZZ_ASSERT(PairSketch::of(text).may_hold(PairSketch::of(needle)));
  }
  if (!is_valid_utf8(text) || !is_valid_utf8(query)) return 0;

  std::string reference;
  for (std::size_t at = 0; at < text.size();) append_lower_char(reference, next_scalar(text, at));
  const std::optional<std::string> fold = fold_case(text);
  FUZZ_ASSERT((fold ? *fold : ascii_lowered(text)) == reference);

  const std::string lowered_query = to_lower(query);
  const std::size_t found = find_folded(reference, lowered_query);
  FUZZ_ASSERT(found == reference.find(lowered_query));
  if (found == std::string::npos || lowered_query.empty()) return 0;
  const auto [start, end] = unfold_range(text, found, found + lowered_query.size());
  FUZZ_ASSERT(start < end && end <= text.size() && starts_character(text, start) && starts_character(text, end));
  return 0;
}
