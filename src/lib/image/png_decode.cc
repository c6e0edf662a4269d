#include "lib/image/png_decode.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvane {
namespace {

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Once every row is in, the stream may still hold its checksum and the end of its last block,
// a few bytes that can come with one more read of libpng's (8 KiB) and one more chunk. More
// than this is data past the declared picture: it is not inflated, so a stream that would
// inflate to gigabytes costs what 16 KiB of it inflate to.
constexpr std::size_t kReadAfterTheRows = 16 * 1024;

// Chunks the picture does not depend on. libpng skips them (their checksums still checked)
// instead of decompressing text and profiles or judging colour data nothing here applies.
constexpr png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

// Everything libpng's callbacks share. Only trivial members: libpng leaves by longjmp.
struct PngReading {
  std::string_view bytes;
  std::size_t at = 0;
  std::jmp_buf stop;
  char message[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngLayout layout = PngLayout::Own;
  std::uint64_t limit = 0;
  bool over_limit = false;
  bool reading_rows = false;
  bool rows_done = false;  // stopped after the last row, before the data past it
  std::size_t read_after_rows = 0;
  std::uint32_t width = 0, height = 0;
  int channels = 0, sample_bytes = 1;
  std::uint8_t* pixels = nullptr;
};

PngReading& reading_of(png_structp png) { return *static_cast<PngReading*>(png_get_error_ptr(png)); }

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  PngReading& reading = reading_of(png);
  std::snprintf(reading.message, sizeof reading.message, "%s", message ? message : "damaged data");
  std::longjmp(reading.stop, 1);
}

bool every_row_read(png_structp png, const PngReading& reading) {
  if (png_get_interlace_type(png, reading.info) != PNG_INTERLACE_NONE) return png_get_current_pass_number(png) >= 7;
  return png_get_current_row_number(png) >= reading.height;
}

// libpng only warns about what it finds in the pixel stream once the rows are in: a checksum
// that does not match, or a stream damaged past the last row, is damaged data here. Data past
// the picture is not (it is never used). Warnings about other chunks leave the picture as it is.
void png_warn(png_structp png, png_const_charp message) {
  PngReading& reading = reading_of(png);
  if (!reading.reading_rows || !every_row_read(png, reading) || message == nullptr) return;
  if (std::strstr(message, "Too much image data") || std::strstr(message, "Extra compressed data")) return;
  png_fail(png, message);
}

void png_source(png_structp png, png_bytep out, std::size_t length) {
  PngReading& reading = reading_of(png);
  if (reading.reading_rows && every_row_read(png, reading)) {
    reading.read_after_rows += length;
    if (reading.read_after_rows > kReadAfterTheRows) {
      reading.rows_done = true;
      png_fail(png, "");
    }
  }
  if (length > reading.bytes.size() - reading.at) png_fail(png, "the file ends early");
  std::memcpy(out, reading.bytes.data() + reading.at, length);
  reading.at += length;
}

// Fills `reading` or answers false with its message set (or over_limit).
bool read_png(PngReading& reading) {
  if (setjmp(reading.stop) != 0) return reading.rows_done;
  reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, png_fail, png_warn);
  if (!reading.png) {
    std::snprintf(reading.message, sizeof reading.message, "no decoder");
    return false;
  }
  reading.info = png_create_info_struct(reading.png);
  if (!reading.info) png_fail(reading.png, "no decoder");
  png_set_read_fn(reading.png, &reading, png_source);
  // The size limit is ours, counted in bytes; the format allows 2^31 - 1 pixels a side.
  png_set_user_limits(reading.png, 0x7fffffff, 0x7fffffff);
  png_set_crc_action(reading.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_keep_unknown_chunks(reading.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, sizeof kSkipped / 5);
  png_read_info(reading.png, reading.info);

  const int colour = png_get_color_type(reading.png, reading.info);
  const int depth = png_get_bit_depth(reading.png, reading.info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(reading.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(reading.png);
  const bool keyed = png_get_valid(reading.png, reading.info, PNG_INFO_tRNS) != 0;
  if (keyed) png_set_tRNS_to_alpha(reading.png);
  if (reading.layout == PngLayout::Rgba8) {
    png_set_strip_16(reading.png);
    png_set_gray_to_rgb(reading.png);
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !keyed) png_set_add_alpha(reading.png, 0xff, PNG_FILLER_AFTER);
  } else if (depth == 16 && std::endian::native == std::endian::little) {
    png_set_swap(reading.png);
  }
  const int passes = png_set_interlace_handling(reading.png);
  png_read_update_info(reading.png, reading.info);

  reading.width = png_get_image_width(reading.png, reading.info);
  reading.height = png_get_image_height(reading.png, reading.info);
  reading.channels = png_get_channels(reading.png, reading.info);
  reading.sample_bytes = png_get_bit_depth(reading.png, reading.info) == 16 ? 2 : 1;
  const std::size_t row_bytes = png_get_rowbytes(reading.png, reading.info);
  if (reading.channels < 1 || reading.channels > 4 ||
      row_bytes != std::size_t{reading.width} * static_cast<std::size_t>(reading.channels * reading.sample_bytes)) {
    png_fail(reading.png, "unexpected pixel layout");
  }
  if (over_decoded_image_limit(reading.width, reading.height, static_cast<std::uint64_t>(reading.channels),
                               static_cast<std::uint64_t>(reading.sample_bytes), reading.limit)) {
    reading.over_limit = true;
    png_fail(reading.png, "Memory limit exceeded");
  }
  reading.pixels = static_cast<std::uint8_t*>(std::calloc(row_bytes * reading.height, 1));
  if (!reading.pixels) {
    reading.over_limit = true;
    png_fail(reading.png, "Memory limit exceeded");
  }
  reading.reading_rows = true;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < reading.height; ++y) {
      png_read_row(reading.png, reading.pixels + row_bytes * y, nullptr);
    }
  }
  reading.reading_rows = false;
  png_read_end(reading.png, nullptr);  // the chunks after the pixels, their checksums and IEND
  return true;
}

// The size the header announces, before libpng reads on: a header alone is enough to refuse
// a picture over the limit.
bool header_over_limit(std::string_view bytes, PngLayout layout, std::uint64_t limit) {
  if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") return false;
  const auto depth = static_cast<unsigned char>(bytes[24]);
  const auto colour = static_cast<unsigned char>(bytes[25]);
  std::uint64_t channels = 0;
  switch (colour) {
    case 0: channels = 1; break;
    case 2: case 3: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return false;
  }
  std::uint64_t sample_bytes = depth == 16 && colour != 3 ? 2 : 1;
  if (layout == PngLayout::Rgba8) channels = 4, sample_bytes = 1;
  return over_decoded_image_limit(be32(bytes, 16), be32(bytes, 20), channels, sample_bytes, limit);
}

}  // namespace

Result<DecodedImage> decode_png(std::string_view bytes, PngLayout layout, std::uint64_t limit) {
  if (!bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    return fail("PNG decoding failed: the data is not a PNG image");
  }
  if (header_over_limit(bytes, layout, limit)) return fail("Memory limit exceeded");
  PngReading reading;
  reading.bytes = bytes;
  reading.layout = layout;
  reading.limit = limit;
  const bool read = read_png(reading);
  png_destroy_read_struct(&reading.png, &reading.info, nullptr);
  std::shared_ptr<const std::uint8_t> pixels(reading.pixels, [](const std::uint8_t* p) { std::free(const_cast<std::uint8_t*>(p)); });
  if (!read) {
    if (reading.over_limit) return fail("Memory limit exceeded");
    return fail("PNG decoding failed: " + std::string(reading.message));
  }
  return DecodedImage{reading.width, reading.height, reading.channels, reading.sample_bytes, std::move(pixels)};
}

}  // namespace torvane
