// Decoding of outside pictures (PNG, GIF, BMP through stb_image; JPEG through libjpeg-turbo;
// WebP through libwebp, the first frame of an animation), with the decoded size held against a limit from the header
// before anything is decoded, and the baseline JPEG the editor embeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp };

// Pixel data a decoder may produce: width × height × channels × bytes per sample.
inline constexpr std::uint64_t kDecodedImageLimit = 536'870'912;  // 512 MiB

// A picture in the decoder's own colour type: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
// interleaved channels of 8- or 16-bit samples (16-bit in native byte order), rows top down.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bytes_per_sample = 1;
  std::shared_ptr<const std::uint8_t> data;
};

// The format the first bytes announce (at most 16 are read); none for anything else.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// Decodes `bytes` as `format` (a file of another format fails with that decoder's message).
// Damaged data fails with the decoder's message, a JPEG that ends early or whose scans lost
// data included: no picture is made up from what is missing. Over the limit: "Memory limit exceeded".
Result<DecodedImage> decode_image(std::string_view bytes, ImageFormat format);

// A baseline JPEG at quality 75 with the standard tables, no chroma subsampling and a JFIF
// header of aspect 1:1; `channels` is 1 (grey, one component) or 3 (RGB).
Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int channels);

}  // namespace torvane
