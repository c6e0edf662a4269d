// Decoding of outside pictures, each format by the decoder made for it (PNG through libpng,
// JPEG through libjpeg-turbo, GIF through giflib, WebP through libwebp, BMP through our DIB
// reader), with the decoded size held against a limit from the header before anything is
// decoded, and the baseline JPEG the editor embeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/image/decoded_image.h"
#include "util/error.h"

namespace torvane {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp };

// The format the first bytes announce (at most 16 are read); none for anything else.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// Decodes `bytes` as `format` (a file of another format fails with that decoder's message).
// Damaged data fails with the decoder's message, a file cut short or whose checksums or scans
// show lost data included: no picture is made up from what is missing. Over the limit: "Memory limit exceeded".
Result<DecodedImage> decode_image(std::string_view bytes, ImageFormat format);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The size of the picture when decode_image would succeed, and its error otherwise. A JPEG's
// rows are decoded one at a time into a row of their own and not kept.
Result<ImageSize> decoded_image_size(std::string_view bytes, ImageFormat format);

// A baseline JPEG at quality 75 with the standard tables, no chroma subsampling and a JFIF
// header of aspect 1:1; `channels` is 1 (grey, one component) or 3 (RGB).
Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int channels);

}  // namespace torvane
