// Run-length coded bitmap pixels (BI_RLE8 and BI_RLE4), as BMP files and clipboard bitmaps
// carry them. The bytes come from other programs: every run is checked against them and against
// the image's size before it is painted.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.h"

namespace torvane {

// One colour table entry: red, green, blue, alpha.
using RleColour = std::array<std::uint8_t, 4>;

struct RleTarget {
  std::uint8_t* pixels = nullptr;  // width * height pixels of `channels` bytes, rows top down
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;  // 3 takes red, green and blue of each colour, 4 alpha too
};

// Paints the coded indexes of a bottom-up bitmap (`bits` 8 for RLE8, 4 for RLE4) through
// `palette` into `target`; an index past the palette paints opaque black. Pixels the coding
// skips (a delta, an early end of line or of bitmap) are left as the caller filled them, and
// runs that reach past the image are dropped. The data ends at its end-of-bitmap mark or once
// every row is done; bytes that end before either fail, naming the cut.
Result<> paint_rle(std::string_view data, int bits, std::span<const RleColour> palette, const RleTarget& target);

}  // namespace torvane
