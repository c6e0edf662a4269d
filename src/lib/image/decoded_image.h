// A picture as a decoder of outside bytes hands it on: the decoder's own colour type, held
// against one limit on decoded pixel data that every decoder checks before it allocates.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace torvane {

// Pixel data a decoder may produce: width × height × channels × bytes per sample.
inline constexpr std::uint64_t kDecodedImageLimit = 536'870'912;  // 512 MiB

// 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) interleaved channels of 8- or 16-bit samples
// (16-bit in native byte order), rows top down with nothing between them.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bytes_per_sample = 1;
  std::shared_ptr<const std::uint8_t> data;
};

// Whether a picture of this layout would pass the limit. Each factor is below 2^32 and the
// last two multiply to at most 8, so only the final product needs the division check.
inline bool over_decoded_image_limit(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                     std::uint64_t sample_bytes, std::uint64_t limit = kDecodedImageLimit) {
  const std::uint64_t per_row = width * channels * sample_bytes;
  return height != 0 && per_row > limit / height;
}

// Zeroed pixel storage owned by the picture that will carry it: a decoder that stops midway
// leaves no earlier heap contents in what it hands on.
inline std::shared_ptr<std::uint8_t> zeroed_pixels(std::size_t bytes) {
  auto* pixels = static_cast<std::uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  if (pixels == nullptr) return nullptr;
  return std::shared_ptr<std::uint8_t>(pixels, [](std::uint8_t* p) { std::free(p); });
}

}  // namespace torvane
