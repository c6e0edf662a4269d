// Counts of a document for the status bar: words, characters, lines and a reading time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvane {

struct DocStats {
  std::uint64_t words = 0;  // runs of characters that are not White_Space
  std::uint64_t chars = 0;  // Unicode scalar values
  std::uint64_t lines = 0;  // LFs, plus one when text follows the last LF
  std::uint64_t reading_time_secs = 0;  // at 200 words a minute, any started second counted
  friend bool operator==(const DocStats&, const DocStats&) = default;
};

DocStats doc_stats(std::string_view content);

// {"words","chars","lines","reading_time_secs"} in that order.
std::string reply_json(const DocStats& stats);

}  // namespace torvane
