// Finding the signatures of a PDF in its raw bytes: every "/ByteRange" array written plainly,
// without the PDF parser, so that verifying never holds the file and the fuzz build (which
// cannot compile qpdf's headers) reaches it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

using ByteRange = std::array<std::uint64_t, 4>;

// Every "/ByteRange [n n n n]" written plainly in the bytes (1 to 12 digits each), in order of
// first appearance, each distinct range once.
std::vector<ByteRange> find_byte_ranges(std::string_view file);

// The same over a file read piece by piece: only an array cut by a piece's end is kept. It also
// notes where each "/ByteRange" name stands, so the parser need only look at the objects there.
class ByteRangeScanner {
 public:
  static constexpr std::size_t kNameOffsetLimit = 1 << 16;

  void feed(std::string_view chunk);
  std::vector<ByteRange> finish();
  // Every name's offset in the file, in order; none when there were more than the limit.
  const std::optional<std::vector<std::uint64_t>>& name_offsets() const { return name_offsets_; }

 private:
  // Records the ranges of `text`, which begins at `text_at` in the file; answers where the bytes
  // still needed begin.
  std::size_t scan(std::string_view text, std::uint64_t text_at, bool at_end);
  std::string window_;
  std::uint64_t window_at_ = 0;  // the window's offset in the file
  std::vector<ByteRange> ranges_;
  // The ranges already kept: a file of many distinct ranges costs n log n, and no crafted
  // numbers can make it cost more (as colliding hashes could).
  std::set<ByteRange> seen_;
  std::optional<std::vector<std::uint64_t>> name_offsets_ = std::vector<std::uint64_t>{};
};

}  // namespace torvane
