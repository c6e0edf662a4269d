/*
 * Turns the stored bytes of PDF dates and text strings into Unix seconds and UTF-8. The two
 * functions are independent and keep no state, and each answers malformed input with an empty
 * optional rather than a partial result.
 */
#include "cmd/pdf/pdf_text.h"

#include "util/civil_date.h"
#include "util/unicode.h"

namespace torvane {
namespace {

// Unicode values of PDFDocEncoding bytes 0x18–0x1F and 0x80–0xA0; 0 marks an undefined byte.
constexpr char16_t kPdfDocLow[8] = {0x02d8, 0x02c7, 0x02c6, 0x02d9, 0x02dd, 0x02db, 0x02da, 0x02dc};
// Indexed by the byte less 0x80, so the zero at index 31 stands for 0x9F and the last entry for
// 0xA0.
constexpr char16_t kPdfDocHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203a, 0x2212,
    0x2030, 0x201e, 0x201c, 0x201d, 0x2018, 0x2019, 0x201a, 0x2122, 0xfb01, 0xfb02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017d, 0x0131, 0x0142, 0x0153, 0x0161, 0x017e, 0,      0x20ac};

}  // namespace

// The fields are read as local time and the offset is then subtracted: 12:00 with +01'30' has an
// offset of 5400 seconds and gives 10:30 UTC.
std::optional<std::uint64_t> parse_pdf_date(std::string_view text) {
  if (text.starts_with("D:")) text.remove_prefix(2);
  auto is_boundary = [&](std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xc0) != 0x80;
  };
  // The field at [from, from + width): its default when it does not fit or splits a character,
  // none when it is there but not a number.
  bool bad = false;
  auto field = [&](std::size_t from, std::size_t width, int fallback) -> int {
    // The length test comes first, so the digit loop below cannot read past the end of the text.
    if (from + width > text.size() || !is_boundary(from) || !is_boundary(from + width)) return fallback;
    int value = 0;
    for (std::size_t i = from; i < from + width; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        bad = true;
        return fallback;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // Missing months and days become 1 and missing times 0, so a bare year means midnight on 1
  // January. A missing year becomes 0, which cannot pass the 1970 limit below.
  const int year = field(0, 4, 0), month = field(4, 2, 1), day = field(6, 2, 1);
  const int hour = field(8, 2, 0), minute = field(10, 2, 0), second = field(12, 2, 0);
  if (bad) return std::nullopt;
  const auto local = epoch_seconds_of(CivilTime{year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                                static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                                static_cast<unsigned>(second)});
  if (!local) return std::nullopt;
  std::int64_t offset = 0;
  // Index 14 is the first position after the fourteen digits. Any other character there, or none,
  // leaves the offset at 0.
  if (text.size() > 14 && (text[14] == '+' || text[14] == '-')) {
    const int offset_hours = field(15, 2, 0);
    if (bad) return std::nullopt;
    // Index 17, the apostrophe after the hours, is skipped without being checked.
    const int offset_minutes = field(18, 2, 0);
    bad = false;  // unreadable offset minutes count as 0
    offset = (offset_hours * 3600 + (offset_minutes * 60)) * (text[14] == '+' ? 1 : -1);
  }
  const std::int64_t seconds = *local - offset;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> decode_pdf_text(std::string_view bytes) {
  std::string out;
  if (bytes.starts_with("\xfe\xff")) {
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        // A high surrogate needs two more bytes for its partner, so text that ends here is
        // refused.
        if (i + 3 >= bytes.size()) return std::nullopt;
        const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of `i` below then
        // skips the low half.
        unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        return std::nullopt;
      }
      append_utf8(out, unit);
    }
    // The loop stops before a lone last byte, so an odd length is caught only here.
    if (bytes.size() % 2 != 0) return std::nullopt;
    return out;
  }
  if (bytes.starts_with("\xef\xbb\xbf")) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    char32_t code = byte;
    if (byte >= 0x18 && byte <= 0x1f) code = kPdfDocLow[byte - 0x18];
    else if (byte >= 0x80 && byte <= 0xa0) code = kPdfDocHigh[byte - 0x80];
    // Testing the mapped code refuses the table's gaps and also a plain zero byte, which maps to
    // itself.
    if (byte == 0x7f || byte == 0xad || code == 0) return std::nullopt;
    append_utf8(out, code);
  }
  return out;
}

}  // namespace torvane
