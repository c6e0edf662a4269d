#include "lib/image/rle.h"

#include <cstring>

namespace torvane {

Result<> paint_rle(std::string_view data, int bits, std::span<const RleColour> palette, const RleTarget& target) {
  const bool four = bits == 4;
  const std::int64_t width = target.width, height = target.height;
  const auto channels = static_cast<std::size_t>(target.channels);
  std::int64_t x = 0, y = 0;  // y counts rows from the bottom
  auto put = [&](std::uint8_t index) {
    if (x < width && y < height) {
      static constexpr RleColour kBlack{0, 0, 0, 255};
      const RleColour& colour = index < palette.size() ? palette[index] : kBlack;
      const auto at = (static_cast<std::uint64_t>(height - 1 - y) * target.width + static_cast<std::uint64_t>(x)) * channels;
      std::memcpy(target.pixels + at, colour.data(), channels);
    }
    ++x;
  };
  auto nibble = [four](std::uint8_t byte, std::uint32_t i) {
    return four ? static_cast<std::uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 0x0f) : byte;
  };
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  std::size_t at = 0;
  while (y < height) {
    if (at + 2 > data.size()) return fail("truncated pixel data");
    const std::uint8_t count = byte(at), value = byte(at + 1);
    at += 2;
    if (count > 0) {  // `count` pixels of one byte's index (RLE4: its two nibbles in turn)
      for (std::uint32_t i = 0; i < count && x < width; ++i) put(nibble(value, i));
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // move right and up
      if (at + 2 > data.size()) return fail("truncated delta");
      x += byte(at);
      y += byte(at + 1);
      at += 2;
    } else {  // `value` literal pixels, their bytes padded to a 16-bit boundary
      const std::size_t length = four ? (value + 1u) / 2 : value;
      if (at + length > data.size()) return fail("truncated literal run");
      for (std::uint32_t i = 0; i < value; ++i) put(nibble(byte(at + (four ? i / 2 : i)), i));
      at += length + (length & 1);
    }
  }
  return {};
}

}  // namespace torvane
