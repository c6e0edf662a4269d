/*
 * Turns PNG, GIF or BMP bytes into four-byte RGBA pixels through stb_image, and writes such pixels
 * out as PNG. Decoding reads the header first, so the size limit is checked before pixels are
 * decoded. Encoding filters the rows, compresses them with zlib, switches to stored blocks when
 * deflate came out larger, and frames the stream in chunks.
 */
#include "util/rgba_image.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

// Zeroed allocations: the decoders leave parts of damaged pictures unwritten, and those must
// not carry earlier heap contents out to the page.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

namespace torvane {
namespace {

void append_u32_be(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void append_chunk(std::string& out, const char type[4], std::string_view data) {
  append_u32_be(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length. Its start is kept as an offset, which
  // stays good when the string reallocates.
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
  do {
    // A stored block has a 16-bit length field, hence the cap. 70000 bytes become blocks of 65535
    // and 4465; the second writes 1, then 71 11 (0x1171, low byte first) and the complement 8e ee.
    // Empty input still yields one final block, because the loop tests at its end.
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
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels) ||
      width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxDecodedPixels) {
    return std::nullopt;
  }
  // The last argument asks for four channels whatever the source has, so the copy below takes
  // width * height * 4 bytes.
  stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  std::string(reinterpret_cast<const char*>(pixels),
                              static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)};
  stbi_image_free(pixels);
  return image;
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
      // The difference is to the same channel of the pixel on the left, modulo 256: 10 after 250
      // is stored as 16. The first pixel of a row is kept as it is.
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
  compressed.resize(bound);
  // The size stored_zlib needs at most: two header bytes, five per block, the data and a four-byte
  // Adler sum. For 100 filtered bytes that is 111, so a deflate result of 112 or more is replaced.
  const std::size_t blocks = filtered.size() / 65535 + 1;
  if (compressed.size() > 2 + blocks * 5 + filtered.size() + 4) compressed = stored_zlib(filtered);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  append_u32_be(header, image.width);
  append_u32_be(header, image.height);
  // Without the explicit length the text would end at its first zero byte.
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
