/*
 * Counts characters, words and lines in one pass over UTF-8 text, then derives a reading time from
 * the words at 200 a minute.
 */
#include "cmd/files/doc_stats.h"

#include <cmath>

#include "util/json_append.h"
#include "util/unicode.h"

namespace torvane {

DocStats doc_stats(std::string_view content) {
  DocStats stats;
  bool in_word = false;
  for (std::size_t at = 0; at < content.size();) {
    const auto byte = static_cast<unsigned char>(content[at]);
    // The loop header has no step: this line moves the position, by one for ASCII and through
    // next_scalar otherwise.
    const char32_t c = byte < 0x80 ? (++at, char32_t{byte}) : next_scalar(content, at);
    ++stats.chars;
    if (c == U'\n') ++stats.lines;
    const bool space = is_white_space(c);
    if (!space && !in_word) ++stats.words;
    in_word = !space;
  }
  // Counts a last line with no newline: "a\nb" gives 2, "a\n" gives 1, empty text 0.
  if (!content.empty() && content.back() != '\n') ++stats.lines;
  // The order of operations is kept: 830 / 200.0 * 60.0 is just above 249.
  if (stats.words > 0) {
    // Rounded up, so one word, 0.3 seconds, gives 1.
    stats.reading_time_secs =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(stats.words) / 200.0 * 60.0));
  }
  return stats;
}

std::string reply_json(const DocStats& stats) {
  static const json::OutFields<DocStats> fields{
      .fields = {json::out_field("words", &DocStats::words), json::out_field("chars", &DocStats::chars),
                 json::out_field("lines", &DocStats::lines),
                 json::out_field("reading_time_secs", &DocStats::reading_time_secs)},
  };
  return json::record_text(stats, fields);
}

}  // namespace torvane
