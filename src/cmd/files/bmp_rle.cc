/*
 * Decodes run-length encoded BMP bytes into a three-channel picture. is_rle_bmp proves the fixed
 * header is present, and decode_rle_bmp calls it before reading any field. Size, palette and data
 * offset are each checked before the zeroed buffer is allocated, then paint_rle fills it.
 */
#include "cmd/files/bmp_rle.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cmd/image/rle.h"

namespace torvane {
namespace {

// The caller must have checked that four bytes exist at this offset; they are joined one by one,
// so neither alignment nor host byte order matters.
std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// 54 bytes; the last fixed field read below, the palette count at 46, ends at 50.
constexpr std::size_t kInfoHeaderEnd = 14 + 40;

std::unexpected<Error> damaged(std::string_view why) { return fail("BMP decoding failed: " + std::string(why)); }

}  // namespace

bool is_rle_bmp(std::string_view bytes) {
  if (bytes.size() < kInfoHeaderEnd || !bytes.starts_with("BM") || le32(bytes, 14) < 40) return false;
  const std::uint32_t compression = le32(bytes, 30);
  return compression == 1 || compression == 2;
}

Result<DecodedImage> decode_rle_bmp(std::string_view bytes) {
  if (!is_rle_bmp(bytes)) return damaged("not a run-length encoded BMP");
  const std::uint32_t header_size = le32(bytes, 14);
  const auto width = static_cast<std::int32_t>(le32(bytes, 18));
  const auto height = static_cast<std::int32_t>(le32(bytes, 22));
  const std::uint16_t bits = le16(bytes, 28);
  const bool four = le32(bytes, 30) == 2;
  if (bits != (four ? 4 : 8)) return damaged("bit depth does not match the compression");
  // Run-length pictures are stored bottom-up only.
  if (width <= 0 || height <= 0) return damaged("bad size");
  // Widened before multiplying, so two positive 32-bit sizes cannot overflow; dividing the limit
  // by 3 leaves room for three bytes a pixel.
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > kDecodedImageLimit / 3) return fail("Memory limit exceeded");

  // Zero means a full palette: 256 entries at 8 bits, 16 at 4.
  const std::uint32_t palette_size = le32(bytes, 46) == 0 ? (1u << bits) : le32(bytes, 46);
  if (palette_size > (1u << bits)) return damaged("bad palette size");
  const std::uint64_t palette_at = 14 + std::uint64_t{header_size};
  // With a 40-byte header and 256 entries, the palette runs from 54 to 54 + 1024 = 1078, which
  // must not pass the end of the bytes.
  if (header_size > bytes.size() || palette_at + std::uint64_t{palette_size} * 4 > bytes.size()) {
    return damaged("truncated palette");
  }
  std::vector<RleColour> palette(palette_size);
  for (std::uint32_t i = 0; i < palette_size; ++i) {
    const auto* entry = reinterpret_cast<const unsigned char*>(bytes.data() + palette_at + 4 * i);
    palette[i] = {entry[2], entry[1], entry[0], 255};
  }
  const std::uint32_t data_at = le32(bytes, 10);
  if (data_at < palette_at || data_at > bytes.size()) return damaged("bad pixel data offset");

  auto* out = static_cast<std::uint8_t*>(std::calloc(pixels, 3));
  if (!out) return fail("Memory limit exceeded");
  // Takes ownership of the buffer before painting, so the failed return below frees it.
  DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3, 1,
                     std::shared_ptr<const std::uint8_t>(out, [](const std::uint8_t* p) { std::free(const_cast<std::uint8_t*>(p)); })};

  // Pixels the coding skips stay black (calloc's zeros).
  const RleTarget target{out, image.width, image.height, 3};
  if (auto painted = paint_rle(bytes.substr(data_at), bits, palette, target); !painted) {
    return damaged(painted.error().message);
  }
  return image;
}

}  // namespace torvane
