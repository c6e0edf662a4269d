/*
 * Searches raw bytes for a fixed name followed by four bracketed numbers, however the bytes are
 * cut into pieces. Each feed scans its piece behind whatever the last one left over, and finish
 * scans the remainder as the true end of the file.
 */
#include "cmd/pdf/byte_range_scan.h"

namespace torvane {
namespace {

bool is_range_white_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

void ByteRangeScanner::feed(std::string_view chunk) {
  // A piece is scanned where it lies; only what waits for the next one is copied.
  if (window_.empty()) {
    const std::size_t kept = scan(chunk, window_at_, false);
    window_.assign(chunk.substr(kept));
    window_at_ += kept;
  } else {
    window_ += chunk;
    const std::size_t kept = scan(window_, window_at_, false);
    window_.erase(0, kept);
    window_at_ += kept;
  }
}

std::vector<ByteRange> ByteRangeScanner::finish() {
  scan(window_, window_at_, true);
  window_at_ += window_.size();
  window_.clear();
  seen_.clear();
  return std::move(ranges_);
}

std::size_t ByteRangeScanner::scan(std::string_view file, std::uint64_t file_at, bool at_end) {
  // Up to 9 trailing bytes are kept, one fewer than the name's 10, so a name split between pieces
  // is found next time and a finished one is not met twice.
  constexpr std::string_view kName = "/ByteRange";
  // Where the next call starts: a name whose array runs past the window waits for more bytes.
  std::size_t keep_from = file.size() > kName.size() - 1 ? file.size() - (kName.size() - 1) : 0;
  std::size_t at = file.find(kName);
  while (at != std::string_view::npos) {
    std::size_t pos = at + kName.size();
    bool ran_out = false;
    auto more = [&] {
      if (pos < file.size()) return true;
      ran_out = true;
      return false;
    };
    auto skip_space = [&] {
      std::size_t start = pos;
      while (more() && is_range_white_space(file[pos])) ++pos;
      return pos - start;
    };
    auto number = [&]() -> std::optional<std::uint64_t> {
      std::size_t start = pos;
      std::uint64_t value = 0;
      while (more() && file[pos] >= '0' && file[pos] <= '9') value = value * 10 + static_cast<std::uint64_t>(file[pos++] - '0');
      // More digits may have wrapped `value`, but the count discards it.
      if (pos == start || pos - start > 12) return std::nullopt;
      return value;
    };
    std::optional<ByteRange> range;
    skip_space();
    if (more() && file[pos] == '[') {
      ++pos;
      skip_space();
      ByteRange numbers{};
      bool ok = true;
      for (std::size_t i = 0; i < 4 && ok; ++i) {
        auto value = number();
        ok = value.has_value() && (i == 3 || skip_space() > 0);
        if (ok) numbers[i] = *value;
      }
      if (ok) {
        skip_space();
        if (more() && file[pos] == ']') range = numbers;
      }
    }
    // This comes before any verdict: a piece ending in "[0 12" fails the space check, yet the next
    // may bring the space or more digits. Leaving before the offset is noted keeps the rescan from
    // noting it twice.
    if (ran_out && !at_end) {
      keep_from = at;
      break;
    }
    if (name_offsets_) {
      if (name_offsets_->size() == kNameOffsetLimit) {
        name_offsets_.reset();
      } else {
        name_offsets_->push_back(file_at + at);
      }
    }
    if (range) {
      if (seen_.insert(*range).second) ranges_.push_back(*range);
      at = file.find(kName, pos + 1);
    } else {
      // Resumes inside the failed match, so a name within a broken array is still found.
      at = file.find(kName, at + 1);
    }
  }
  return keep_from;
}

std::vector<ByteRange> find_byte_ranges(std::string_view file) {
  ByteRangeScanner scanner;
  scanner.feed(file);
  return scanner.finish();
}

}  // namespace torvane
