// Run-length encoded BMP pictures (BI_RLE8 and BI_RLE4), which stb_image does not read.
#pragma once

#include <string_view>

#include "cmd/files/image_codec.h"

namespace torvane {

// Whether the BMP header announces RLE8 or RLE4 compression.
bool is_rle_bmp(std::string_view bytes);

// The picture as 8-bit RGB; pixels the encoding skips (by a delta or an early end) are black.
// Over the decoded-size limit: "Memory limit exceeded".
Result<DecodedImage> decode_rle_bmp(std::string_view bytes);

}  // namespace torvane
