/*
 * Turns PNG bytes into tightly packed RGBA and back. Decoding leaves the work to `decode_png` in
 * its four-channel layout and copies the pixels into a string. Encoding checks the dimensions,
 * filters each row, deflates the result and wraps it in chunks; the stored form replaces the
 * deflated one only when that came out larger.
 */
#include "lib/image/rgba_image.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "lib/image/png_decode.h"

namespace torvane {
namespace {

void append_u32_be(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// The CRC covers the type and the data but not the length. The type's place is kept as an offset
// because `out` already holds earlier chunks and may reallocate while growing.
void append_chunk(std::string& out, const char type[4], std::string_view data) {
  append_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::size_t type_at = out.size();
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + type_at), 4 + data.size());
  append_u32_be(out, static_cast<std::uint32_t>(crc));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string stored_zlib(std::string_view raw) {
  std::string out = "\x78\x01";
  std::size_t at = 0;
  // The body runs at least once, so empty input still gets its final block. A block's length field
  // has 16 bits: 70000 bytes become blocks of 65535 and 4465, the second marked last.
  do {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    bool last = at + n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  uLong adler = adler32(1L, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  append_u32_be(out, static_cast<std::uint32_t>(adler));
  return out;
}

}  // namespace

std::optional<RgbaImage> decode_image_rgba(std::string_view bytes) {
  auto decoded = decode_png(bytes, PngLayout::Rgba8);
  if (!decoded) return std::nullopt;
  // Widened before multiplying, so the product is not computed in 32 bits.
  const std::size_t size = std::size_t{decoded->width} * decoded->height * 4;
  return RgbaImage{decoded->width, decoded->height, std::string(reinterpret_cast<const char*>(decoded->data.get()), size)};
}

Result<std::string> encode_png_rgba(const RgbaImage& image) {
  const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
  if (image.width == 0 || image.height == 0 || image.pixels.size() != row_bytes * image.height) {
    return fail("invalid image dimensions for PNG encoding");
  }
  std::string filtered;
  filtered.reserve((row_bytes + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const char* row = image.pixels.data() + y * row_bytes;
    filtered.push_back(1);  // Sub
    for (std::uint64_t i = 0; i < row_bytes; ++i) {
      // The same channel of the pixel to the left, or 0 for the first pixel. The difference wraps
      // modulo 256: 10 after 250 is stored as 16.
      unsigned char left = i >= 4 ? static_cast<unsigned char>(row[i - 4]) : 0;
      filtered.push_back(static_cast<char>(static_cast<unsigned char>(row[i]) - left));
    }
  }

  uLongf bound = compressBound(filtered.size());
  std::string compressed(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound,
                reinterpret_cast<const Bytef*>(filtered.data()), filtered.size(), 1) != Z_OK) {
    return fail("PNG encoding failed: deflate error");
  }
  // `compress2` has replaced the capacity in `bound` with the length written.
  compressed.resize(bound);
  const std::size_t blocks = filtered.size() / 65535 + 1;
  if (compressed.size() > 2 + blocks * 5 + filtered.size() + 4) compressed = stored_zlib(filtered);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  append_u32_be(header, image.width);
  append_u32_be(header, image.height);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  append_chunk(png, "IHDR", header);
  constexpr std::size_t kIdatSize = 1 << 20;
  for (std::size_t at = 0; at < compressed.size(); at += kIdatSize) {
    append_chunk(png, "IDAT", std::string_view(compressed).substr(at, kIdatSize));
  }
  append_chunk(png, "IEND", {});
  return png;
}

}  // namespace torvane
