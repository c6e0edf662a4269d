#include "cmd/notes/case_fold.h"

#include <array>
#include <mutex>

#include "util/ascii.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// The lower-case forms of U+0080 to U+07FF (Latin, Greek, Cyrillic, Hebrew, Arabic and more),
// asked of ICU once: folding a long text one ICU call per character costs ten times as much.
struct TwoByteLower {
  std::array<std::string, 0x800 - 0x80> forms;
  std::array<bool, 0x800 - 0x80> changes{};
};

const TwoByteLower& two_byte_lower() {
  static const TwoByteLower table = [] {
    TwoByteLower t;
    for (char32_t c = 0x80; c < 0x800; ++c) {
      std::string& form = t.forms[c - 0x80];
      append_lower_char(form, c);
      std::string self;
      append_utf8(self, c);
      t.changes[c - 0x80] = form != self;
    }
    return t;
  }();
  return table;
}

// Appends the fold of `c`; whether it differs from `c` itself.
bool append_fold(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(c)));
    return false;
  }
  if (c < 0x800) {
    const TwoByteLower& table = two_byte_lower();
    out += table.forms[c - 0x80];
    return table.changes[c - 0x80];
  }
  const std::size_t before = out.size();
  append_lower_char(out, c);
  std::string self;
  append_utf8(self, c);
  return std::string_view(out).substr(before) != self;
}

std::size_t fold_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return two_byte_lower().forms[c - 0x80].size();
  std::string form;
  append_lower_char(form, c);
  return form.size();
}

}  // namespace

std::optional<std::string> fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (std::size_t at = 0; at < text.size();) {
    // Runs of ASCII are copied with their letters lowered; only other characters are looked up.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(ascii_lower(text[at]));
      ++at;
      continue;
    }
    const std::size_t start = at;
    const char32_t c = next_scalar(text, at);
    // An invalid sequence folds as U+FFFD, which is a change of bytes.
    const bool invalid = c == kReplacementCharacter && text.substr(start, at - start) != "\xEF\xBF\xBD";
    changed = append_fold(out, c) || invalid || changed;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::pair<std::size_t, std::size_t> unfold_range(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t folded = 0;
  std::optional<std::size_t> start;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t char_start = at;
    const std::size_t length = fold_length(next_scalar(text, at));
    if (!start && folded + length > begin) start = char_start;
    folded += length;
    if (start && folded >= end) return {*start, at};
  }
  return {start.value_or(text.size()), text.size()};
}

}  // namespace torvane
