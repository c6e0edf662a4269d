// Unicode text helpers over UTF-8 strings: validation and lossy repair, scalar and UTF-16
// counts, White_Space trimming and full lower-casing. Text that crosses a limit "in characters"
// is counted in scalar values; text handed to the page is measured in UTF-16 units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Where UTF-8 validation stopped: the bytes before `valid_up_to` are valid; `error_len` is the
// length (1 to 3) of the maximal invalid subpart that starts there, or 0 when the bytes from
// `valid_up_to` are the start of a sequence that the input ends before completing.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;

  bool incomplete() const { return error_len == 0; }
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first error in `bytes`, or nothing when all of it is valid UTF-8. First-continuation
// ranges follow UTF-8 exactly (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> utf8_error(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Every maximal invalid subpart, and a trailing incomplete sequence, becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `c`; a value that is not a scalar value (a surrogate or above
// U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Writes `c` (a scalar value, never a surrogate) as UTF-8 at `out`, which has room for four
// bytes; returns the end. Inline: the JSON readers call it per escape.
inline char* put_utf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Decodes the scalar value at `pos` and moves `pos` past it. Meant for valid UTF-8; on an
// invalid sequence it returns U+FFFD and skips that sequence's maximal subpart, so a loop over
// untrusted bytes still ends. `pos` must be less than `text.size()`.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Counts for valid UTF-8 (an invalid input gives a count without a meaning, never a crash).
std::size_t scalar_count(std::string_view text);
std::size_t utf16_length(std::string_view text);

// The Unicode White_Space property (25 code points), the rule for every trim.
bool is_white_space(char32_t c);

std::string_view trim(std::string_view text);

// The pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full lower-casing in the root locale with the Final_Sigma rule (U+0130 becomes "i̇", a word
// final capital sigma "ς"). Invalid UTF-8 sequences are kept as they are.
std::string to_lower(std::string_view text);

// The full lower-case mapping of one character without context (1 to 3 characters; the
// character itself when it has none; U+FFFD for a value that is not a scalar value).
std::u32string lower_char(char32_t c);
void append_lower_char(std::string& out, char32_t c);

}  // namespace torvane
