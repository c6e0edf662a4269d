// Shrinking a decoded picture to fit a box, with a separable three-lobe Lanczos filter, into the
// 8-bit grey or RGB layout a JPEG takes. Alpha is dropped without blending.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/image/image_codec.h"

namespace torvane {

// The size a w × h picture gets in a max_width × max_height box: unchanged when it fits,
// otherwise scaled in two steps (single precision to the box, then double precision to whole
// pixels, at least 1), so 3000 × 2000 in a 1000 box gives 999 × 666.
std::pair<std::uint32_t, std::uint32_t> fit_image_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_width,
                                                       std::uint32_t max_height);

struct JpegPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 for grey sources (with or without alpha), else 3
  std::string pixels;
};

// The picture at width × height (resampled only when that differs from its own size).
JpegPixels jpeg_pixels(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace torvane
