// A decoded image: 8-bit RGBA, four bytes a pixel, rows top to bottom with nothing between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;
};

// PNG bytes to RGBA (palettes, grey and transparency expanded, 16-bit samples reduced); none
// when the bytes are not a whole, undamaged PNG or its RGBA would pass the decoded-image limit.
std::optional<RgbaImage> decode_image_rgba(std::string_view bytes);

// A PNG of colour type 6 with every row Sub-filtered, one zlib stream (fast deflate, or stored
// blocks when those are smaller) in IDAT chunks, and no chunks but IHDR, IDAT and IEND.
Result<std::string> encode_png_rgba(const RgbaImage& image);

}  // namespace torvane
