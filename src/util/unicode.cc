#include "util/unicode.h"

#include "util/ascii.h"
#include "util/utf8_prefix.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

namespace torvane {

namespace {

// The sequence that starts at s[0], `avail` (>= 1) bytes being left: > 0 is the length of a
// valid sequence; < 0 an invalid one whose maximal subpart is -result bytes; 0 means the input
// ends inside a sequence that was valid so far.
int scan_sequence(const unsigned char* s, std::size_t avail) {
  const unsigned char lead = s[0];
  if (lead < 0x80) return 1;
  int width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;  // continuation bytes, C0, C1, F5-FF
  }
  if (avail < 2) return 0;
  if (s[1] < low || s[1] > high) return -1;
  for (int k = 2; k < width; ++k) {
    if (avail <= static_cast<std::size_t>(k)) return 0;
    if ((s[k] & 0xC0) != 0x80) return -k;
  }
  return width;
}

char32_t decode_valid(const unsigned char* s, int width) {
  switch (width) {
    case 1:
      return s[0];
    case 2:
      return (char32_t{s[0] & 0x1Fu} << 6) | (s[1] & 0x3Fu);
    case 3:
      return (char32_t{s[0] & 0x0Fu} << 12) | (char32_t{s[1] & 0x3Fu} << 6) | (s[2] & 0x3Fu);
    default:
      return (char32_t{s[0] & 0x07u} << 18) | (char32_t{s[1] & 0x3Fu} << 12) |
             (char32_t{s[2] & 0x3Fu} << 6) | (s[3] & 0x3Fu);
  }
}

bool is_ascii(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i) {
    if (s[i] >= 0x80) return false;
  }
  return true;
}

void append_lower_ascii(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
}

// ICU lowers with Final_Sigma context, which the root locale's other mappings do not need.
void append_lower_icu(std::string& out, std::string_view text) {
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // Failure here means only an allocation failure inside ICU; keep the text unlowered then
  // rather than losing it.
  if (U_FAILURE(status)) out.append(text);
}

// The exact check, byte by byte past ASCII runs.
std::optional<Utf8Error> scalar_utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time, straight to the first byte with its high bit set: long
    // ASCII runs are the common case in program output and documents.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high != 0) {
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // Characters of other scripts come in runs: they are checked here until the next ASCII.
    do {
      // Two- and three-byte characters without special second-byte ranges, inline.
      const unsigned char lead = s[i];
      if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 &&
          (s[i + 2] & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      const int result = scan_sequence(s + i, n - i);
      if (result <= 0) return Utf8Error{i, static_cast<std::size_t>(-result)};
      i += static_cast<std::size_t>(result);
    } while (i < n && s[i] >= 0x80);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  const std::size_t checked = utf8_valid_prefix(bytes);
  auto error = scalar_utf8_error(bytes.substr(checked));
  if (error) error->valid_up_to += checked;
  return error;
}

bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto error = utf8_error(bytes)) {
    out.append(bytes.substr(0, error->valid_up_to));
    append_utf8(out, kReplacementCharacter);
    if (error->incomplete()) return out;
    bytes.remove_prefix(error->valid_up_to + error->error_len);
  }
  out.append(bytes);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char units[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(units, 2);
  } else if (c < 0x10000) {
    const char units[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(units, 3);
  } else {
    const char units[] = {static_cast<char>(0xF0 | (c >> 18)),
                          static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out.append(units, 4);
  }
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t avail = text.size() - pos;
  const int result = scan_sequence(s, avail);
  if (result > 0) {
    pos += static_cast<std::size_t>(result);
    return decode_valid(s, result);
  }
  pos += result == 0 ? avail : static_cast<std::size_t>(-result);
  return kReplacementCharacter;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++count;
    if (b >= 0xF0) ++count;  // outside the BMP: a surrogate pair
  }
  return count;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // An invalid sequence decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!is_white_space(next_scalar(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    std::size_t after = start;
    const char32_t c = next_scalar(text.substr(0, end), after);
    // The bytes before `end` must form exactly one valid character to be trimmed.
    if (after != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (is_white_space(next_scalar(text, next))) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string to_lower(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    append_lower_ascii(out, text);
    return out;
  }
  out.reserve(text.size());
  // ICU takes 32-bit lengths. Pieces of a huge text are cut after a space or line break, which
  // is neither cased nor case-ignorable and so ends any Final_Sigma context.
  constexpr std::size_t max_piece = INT32_MAX / 2;
  while (text.size() > max_piece) {
    std::size_t length = text.find_last_of(" \n", max_piece - 1) + 1;
    if (length == 0) {
      // No break at all in a gigabyte: cut before a lead byte instead (a known shortcut: a
      // sigma right there may then take the wrong form).
      length = max_piece;
      while (length > 1 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    append_lower_icu(out, text.substr(0, length));
    text.remove_prefix(length);
  }
  append_lower_icu(out, text);
  return out;
}

void append_lower_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(c)));
    return;
  }
  std::string single;
  append_utf8(single, c);
  // Alone, a character has no casing context, so Final_Sigma never applies.
  append_lower_icu(out, single);
}

std::u32string lower_char(char32_t c) {
  std::string utf8;
  append_lower_char(utf8, c);
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(next_scalar(utf8, pos));
  return out;
}

}  // namespace torvane
