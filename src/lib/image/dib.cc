/*
 * Turns the bytes of a Windows bitmap, bare or with its 14-byte file header, into top-down RGB or
 * RGBA rows. The file entry points check the file header, work out where the pixels start and pass
 * the rest on; a bare bitmap goes straight to the common reader. That reader validates the header,
 * gathers masks and colour table while moving one offset forward, and holds the size against the
 * limit before it allocates. Run-length data then goes to the RLE painter, while other layouts are
 * unpacked row by row. The alpha fix-up exists twice, on the caller's bytes and on the reader's
 * header copy, and both must apply the same conditions.
 */
#include "lib/image/dib.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/image/rle.h"
#include "util/try.h"

namespace torvane {
namespace {

// Little-endian on any host. The caller has checked that four bytes exist at `at`. Without the
// step through unsigned char, a byte such as 0xff could sign-extend and overwrite the higher
// bytes.
std::uint32_t u32_at(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}
std::uint16_t u16_at(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    static_cast<unsigned char>(d[at + 1]) << 8);
}
void put_u32(std::string& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A channel extracted with its mask and scaled to 8 bits.
struct Channel {
  // For mask 0xf800, shift is 11 and max is 31, so a field value of 16 becomes 16 * 255 / 31 =
  // 131.
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m) : mask(m) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  std::uint8_t get(std::uint32_t pixel, std::uint8_t absent) const {
    // `absent` stands in for a channel without a mask: the reader passes 0 for colours and 255 for
    // alpha, so a bitmap without an alpha mask comes out opaque.
    if (mask == 0 || max == 0) return absent;
    // 64 bits, since a mask covering all 32 bits would overflow in the multiplication by 255.
    std::uint64_t value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(value * 255 / max);
  }
};

struct Header {
  std::uint32_t size = 0;
  // Wide and signed enough for both header families: unsigned 16-bit sizes and signed 32-bit ones,
  // whose lowest height, -2^31, can still be negated.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

std::optional<Header> read_header(std::string_view d) {
  if (d.size() < 4) return std::nullopt;
  Header h;
  h.size = u32_at(d, 0);
  // Only these sizes pass, so the fixed offsets read below stay inside the header once its full
  // size is known to be present.
  if (h.size != 12 && h.size != 40 && h.size != 52 && h.size != 56 && h.size != 108 && h.size != 124) {
    return std::nullopt;
  }
  if (d.size() < h.size) return std::nullopt;
  // The 12-byte header has no compression field or masks; they keep their zeros, which reads as
  // uncompressed.
  if (h.size == 12) {
    h.width = u16_at(d, 4);
    h.height = u16_at(d, 6);
    h.planes = u16_at(d, 8);
    h.bits = u16_at(d, 10);
    return h;
  }
  h.width = static_cast<std::int32_t>(u32_at(d, 4));
  h.height = static_cast<std::int32_t>(u32_at(d, 8));
  h.planes = u16_at(d, 12);
  h.bits = u16_at(d, 14);
  h.compression = u32_at(d, 16);
  h.colours_used = u32_at(d, 32);
  if (h.size >= 52) {
    for (int i = 0; i < 3; ++i) h.masks[i] = u32_at(d, 40 + 4 * i);
  }
  if (h.size >= 56) h.masks[3] = u32_at(d, 52);
  return h;
}

// The row loop relies on this: indexed depths are 1, 2, 4 or 8, so a pixel never straddles two
// bytes, and bit fields are 16 or 32 bits wide.
bool accepted(const Header& h) {
  if (h.size == 12) return h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 24;
  switch (h.compression) {
    case 0: return h.bits == 1 || h.bits == 2 || h.bits == 4 || h.bits == 8 || h.bits == 16 ||
                   h.bits == 24 || h.bits == 32;
    case 1: return h.bits == 8;
    case 2: return h.bits == 4;
    case 3: return h.bits == 16 || h.bits == 32;
    default: return false;
  }
}

std::unexpected<Error> damaged(std::string_view why) { return fail("BMP decoding failed: " + std::string(why)); }

// What a caller asks of the reader: how many channels to write (0: four when the bitmap
// carries alpha, else three), and whether a 32-bit bitmap's alpha mask turns it into a
// bit-field one (`apply_dib_alpha_fixup`, without a copy). Every reading is held against the
// one decoded-image limit, counted with the channels it writes.
struct Want {
  int channels = 0;
  bool alpha_fixup = false;
};

Result<DecodedImage> read_dib(std::string_view d, std::optional<std::size_t> pixel_offset, const Want& want) {
  auto header = read_header(d);
  if (!header) return damaged("damaged header");
  Header h = *header;
  // Done before the checks below, because it changes the compression they judge. Only headers of
  // 56 bytes or more hold an alpha mask.
  if (want.alpha_fixup && h.size >= 56 && h.bits == 32 && h.compression == 0 && h.masks[3] == 0xff000000u) {
    h.compression = 3;
    if (h.masks[0] == 0 && h.masks[1] == 0 && h.masks[2] == 0) {
      h.masks[0] = 0x00ff0000u, h.masks[1] = 0x0000ff00u, h.masks[2] = 0x000000ffu;
    }
    // Otherwise the 12 bytes skipped below for 108- and 124-byte headers would start the pixels
    // three pixels late.
    if (!pixel_offset) pixel_offset = h.size;  // no mask bytes follow the header
  }
  if (h.planes != 1 || !accepted(h)) return damaged("damaged header");
  if (h.width < 1 || h.height == 0) return damaged("damaged header");
  const bool top_down = h.height < 0;
  // Run-length pixels are stored bottom-up only.
  if (top_down && h.compression != 0 && h.compression != 3) return damaged("damaged header");
  const std::uint64_t wide = static_cast<std::uint64_t>(h.width);
  const std::uint64_t high = static_cast<std::uint64_t>(top_down ? -h.height : h.height);
  if (wide > 0xffffffffu || high > 0xffffffffu) return damaged("damaged header");

  std::size_t offset = h.size;
  if (h.compression == 3) {
    if (h.size == 40) {
      if (d.size() < 52) return damaged("truncated colour masks");
      for (int i = 0; i < 3; ++i) h.masks[i] = u32_at(d, 40 + 4 * i);
      offset += 12;
    } else if (h.size == 108 || h.size == 124) {
      // The masks were already read from inside the header; only the offset moves here, and a
      // valid `pixel_offset` overrides it.
      offset += 12;
    }
  }
  const bool indexed = h.bits <= 8;
  const bool has_alpha = !indexed && h.compression == 3 && h.masks[3] != 0;
  const int channels = want.channels != 0 ? want.channels : has_alpha ? 4 : 3;
  // Comes before any allocation, and also keeps the products of width, height and stride below
  // from overflowing.
  if (over_decoded_image_limit(wide, high, static_cast<std::uint64_t>(channels), 1)) {
    return fail("Memory limit exceeded");
  }
  const auto width = static_cast<std::uint32_t>(wide);
  const auto height = static_cast<std::uint32_t>(high);

  std::vector<Rgba> table;
  if (indexed) {
    const std::size_t entry = h.size == 12 ? 3 : 4;
    // No stated count means a full table: 4 bits give 16 entries. A stated count may be smaller,
    // which leaves some pixel indices without an entry.
    std::uint64_t count = (h.size == 12 || h.colours_used == 0) ? (std::uint64_t{1} << h.bits) : h.colours_used;
    if (count > 256) return damaged("damaged colour table");
    if (offset + count * entry > d.size()) return damaged("truncated colour table");
    for (std::uint64_t i = 0; i < count; ++i) {
      std::size_t at = offset + i * entry;
      table.push_back(Rgba{static_cast<std::uint8_t>(d[at + 2]), static_cast<std::uint8_t>(d[at + 1]),
                           static_cast<std::uint8_t>(d[at]), 255});
    }
    offset += count * entry;
  }
  // A file says where its pixels are; the clipboard layout (masks after a V4/V5 header) differs.
  if (pixel_offset && *pixel_offset >= h.size) offset = *pixel_offset;
  if (offset > d.size()) return damaged("truncated pixel data");
  std::string_view data = d.substr(offset);

  const std::size_t pixel_bytes = std::size_t{width} * height * static_cast<std::size_t>(channels);
  auto owned = zeroed_pixels(pixel_bytes);
  if (!owned) return fail("Memory limit exceeded");
  std::uint8_t* pixels = owned.get();
  DecodedImage image{width, height, channels, 1, owned};

  if (h.compression == 1 || h.compression == 2) {
    // Pixels the coding skips stay opaque black.
    if (channels == 4) {
      for (std::size_t at = 3; at < pixel_bytes; at += 4) pixels[at] = 255;
    }
    std::vector<RleColour> palette;
    for (const Rgba& entry : table) palette.push_back({entry.r, entry.g, entry.b, entry.a});
    if (auto painted = paint_rle(data, h.bits, palette, RleTarget{pixels, width, height, channels}); !painted) {
      return damaged(painted.error().message);
    }
    return image;
  }

  // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so
  // 12 bytes.
  const std::uint64_t stride = (std::uint64_t{width} * h.bits + 31) / 32 * 4;
  // The only bounds check for the row loop, so the last row needs its padding too.
  if (stride * height > data.size()) return damaged("truncated pixel data");
  const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
  // An index past a short table gives opaque black instead of reading beyond it.
  auto colour = [&](std::uint32_t index) { return index < table.size() ? table[index] : Rgba{}; };
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::string_view line = data.substr(row * stride, stride);
    // With height 3 stored bottom-up, the first stored row lands at y = 2.
    const std::uint32_t y = top_down ? row : height - 1 - row;
    std::uint8_t* out = pixels + std::size_t{y} * width * static_cast<std::size_t>(channels);
    for (std::uint32_t x = 0; x < width; ++x, out += channels) {
      Rgba p;
      if (indexed) {
        std::uint64_t bit = std::uint64_t{x} * h.bits;
        auto byte = static_cast<unsigned char>(line[bit / 8]);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shift 8 - 4 - 4 = 0, the low half.
        unsigned index = (byte >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
        p = colour(index);
      } else if (h.bits == 24 || (h.bits == 32 && h.compression == 0)) {
        std::size_t at = std::size_t{x} * (h.bits / 8);
        p = Rgba{static_cast<std::uint8_t>(line[at + 2]), static_cast<std::uint8_t>(line[at + 1]),
                 static_cast<std::uint8_t>(line[at]), 255};
      } else if (h.bits == 16 && h.compression == 0) {
        std::uint16_t v = u16_at(line, std::size_t{x} * 2);
        // Repeating the top bits fills the range: 31 becomes 255 and 16 becomes 132, where a plain
        // shift would stop at 248.
        auto five = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
        p = Rgba{five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31), 255};
      } else {  // bit fields
        std::uint32_t v = h.bits == 16 ? u16_at(line, std::size_t{x} * 2) : u32_at(line, std::size_t{x} * 4);
        p = Rgba{red.get(v, 0), green.get(v, 0), blue.get(v, 0), alpha.get(v, 255)};
      }
      out[0] = p.r, out[1] = p.g, out[2] = p.b;
      if (channels == 4) out[3] = p.a;
    }
  }
  return image;
}

// The clipboard's reading: RGBA.
std::optional<RgbaImage> as_rgba(Result<DecodedImage> decoded) {
  if (!decoded) return std::nullopt;
  // Holds only for four-channel readings, which `kClipboard` asks for; with three channels this
  // would read past the pixels.
  const std::size_t size = std::size_t{decoded->width} * decoded->height * 4;
  return RgbaImage{decoded->width, decoded->height, std::string(reinterpret_cast<const char*>(decoded->data.get()), size)};
}

constexpr Want kClipboard{4, false};

// A BMP file's pixel offset, counted from the DIB's first byte.
Result<std::optional<std::size_t>> file_pixel_offset(std::string_view bmp) {
  // The length check also lets callers take substr(14), which throws on shorter data.
  if (bmp.size() < 14 || bmp.substr(0, 2) != "BM") return damaged("the data is not a BMP image");
  const std::uint32_t file_offset = u32_at(bmp, 10);
  // A file offset of 54 becomes 40, right behind a 40-byte header. Below 14 the subtraction would
  // wrap, so no offset is reported.
  if (file_offset >= 14) return std::optional<std::size_t>(file_offset - 14);
  return std::optional<std::size_t>();
}

}  // namespace

// Edits the bytes in place and returns true only if it did. A second call returns false, because
// the compression is then 3.
bool apply_dib_alpha_fixup(std::string& d) {
  if (d.size() < 56 || u32_at(d, 0) < 56) return false;
  if (u16_at(d, 14) != 32 || u32_at(d, 16) != 0 || u32_at(d, 52) != 0xff000000u) return false;
  put_u32(d, 16, 3);
  // Masks already present are kept; only an all-zero set gets the blue-first layout.
  if (u32_at(d, 40) == 0 && u32_at(d, 44) == 0 && u32_at(d, 48) == 0) {
    put_u32(d, 40, 0x00ff0000u);
    put_u32(d, 44, 0x0000ff00u);
    put_u32(d, 48, 0x000000ffu);
  }
  return true;
}

// Applies no alpha fix-up: an uncompressed 32-bit bitmap comes out opaque unless its bytes were
// fixed up beforehand.
std::optional<RgbaImage> decode_dib(std::string_view d, std::optional<std::size_t> pixel_offset) {
  return as_rgba(read_dib(d, pixel_offset, kClipboard));
}

std::optional<RgbaImage> decode_bmp_file(std::string_view bmp) {
  auto offset = file_pixel_offset(bmp);
  if (!offset) return std::nullopt;
  Want want = kClipboard;
  want.alpha_fixup = true;
  return as_rgba(read_dib(bmp.substr(14), *offset, want));
}

// Unlike `decode_bmp_file`, keeps the reason for a failure and writes a fourth channel only when
// the bitmap has an alpha mask in use.
Result<DecodedImage> decode_bmp(std::string_view bmp) {
  const auto offset = TV_TRY(file_pixel_offset(bmp));
  return read_dib(bmp.substr(14), offset, Want{0, true});
}

}  // namespace torvane
