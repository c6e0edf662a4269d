// PNG pictures from outside bytes, through libpng: checksums of every chunk and of the pixel
// stream are checked, a file that ends before its end is damaged, and the pixel stream is
// inflated row by row into the picture its header declares, never past it.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/image/decoded_image.h"
#include "util/error.h"

namespace torvane {

enum class PngLayout {
  Own,    // the file's colour type: palettes and transparency keys expanded, 16-bit kept
  Rgba8,  // four 8-bit channels, whatever the file holds
};

// The still picture of a PNG (an animated one's default image). Damaged data fails with
// "PNG decoding failed: " and libpng's message; a picture whose decoded size would pass
// `limit` fails with "Memory limit exceeded" before any pixel is inflated.
Result<DecodedImage> decode_png(std::string_view bytes, PngLayout layout = PngLayout::Own,
                                std::uint64_t limit = kDecodedImageLimit);

}  // namespace torvane
