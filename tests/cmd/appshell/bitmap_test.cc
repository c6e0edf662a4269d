/*
 * Feeds hand-built bitmap bytes to the decoder and image pixels to the PNG encoder, and checks the
 * exact bytes that come out. A Dib is changed field by field and turned into bytes; decode then
 * runs the alpha fixup and the decoder in that order and gives the size and RGBA bytes as one
 * string, which a test compares with the expected one. The encoder is checked twice: by decoding
 * its PNG again, and by reading the chunks and the inflated rows directly, so a fault shared by
 * encoder and decoder does not cancel out.
 */
#include "cmd/appshell/bitmap.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

// Writes the low byte first whatever the host's byte order, so 0x7c1f becomes 1f 7c.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The defaults describe a valid 2x2 uncompressed 24-bit bitmap apart from its empty pixels, so a
// test sets the pixels and only the fields it is about. A negative height means the rows are
// stored top first.
struct Dib {
  std::uint32_t header_size = 40;
  std::int32_t width = 2;
  std::int32_t height = 2;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::string after_header;  // masks after a 40-byte header, colour table
  std::string pixels;

  // The eleven fields from header_size to the closing zero take exactly 40 bytes, the size of the
  // plain info header. The image size field follows the pixels, so resizing them changes it too.
  std::string bytes() const {
    std::string s;
    put32(s, header_size);
    put32(s, static_cast<std::uint32_t>(width));
    put32(s, static_cast<std::uint32_t>(height));
    put16(s, 1);
    put16(s, bits);
    put32(s, compression);
    put32(s, static_cast<std::uint32_t>(pixels.size()));
    put32(s, 2835);
    put32(s, 2835);
    put32(s, colours_used);
    put32(s, 0);
    // The colour masks lie at offsets 40, 44 and 48 and the alpha mask at 52, so each is written
    // only when the header is long enough to hold it. A 40-byte header drops them even if a test
    // has set them.
    if (header_size >= 52) for (int i = 0; i < 3; ++i) put32(s, masks[i]);
    if (header_size >= 56) put32(s, masks[3]);
    // Fills the rest of a longer header with zeros: at 124 bytes, 56 are written above and 68 are
    // added here. The colour table or pixels must begin right at header_size.
    s.resize(header_size, '\0');
    return s + after_header + pixels;
  }
};

// RGBA bytes of a decoded image, or "none".
std::string decode(const std::string& dib) {
  // The fixup is given a copy it may change, so the caller's bytes stay as they were.
  std::string copy = dib;
  std::optional<std::size_t> pixel_offset;
  // When the fixup applies, the pixels start right behind the header. Its size is read from the
  // first byte alone, the low byte of a little-endian number, which is enough because the headers
  // used here are shorter than 256 bytes.
  if (apply_dib_alpha_fixup(copy)) pixel_offset = static_cast<unsigned char>(copy[0]);
  auto image = decode_dib(copy, pixel_offset);
  if (!image) return "none";
  // The size goes in front of the pixels so that images with equal bytes but different shapes,
  // such as 1x2 and 2x1, do not compare equal.
  return std::to_string(image->width) + "x" + std::to_string(image->height) + ":" + image->pixels;
}

// Takes int so that tests can write values up to 255 without a narrowing error where char is
// signed.
std::string rgba(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Row 0 of the image (top) is red, green; row 1 is blue, white.
const std::string kTwoByTwo = rgba({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});

// A row of two 24-bit pixels has 6 bytes and is padded to a multiple of 4, giving 8. The first row
// stored is blue, white, and it must come out as the second row of the image.
TEST(DecodeDib, BottomUpAndTopDownTwinsAgree) {
  Dib bottom_up;
  // Stored bottom row first, BGR, rows padded to 8 bytes.
  bottom_up.pixels = rgba({255, 0, 0, 255, 255, 255, 0, 0}) + rgba({0, 0, 255, 0, 255, 0, 0, 0});
  Dib top_down = bottom_up;
  // The sign of the height alone tells the decoder the row order, so the same two rows are swapped
  // below to give the same image.
  top_down.height = -2;
  top_down.pixels = rgba({0, 0, 255, 0, 255, 0, 0, 0}) + rgba({255, 0, 0, 255, 255, 255, 0, 0});
  EXPECT_EQ(decode(bottom_up.bytes()), "2x2:" + kTwoByTwo);
  EXPECT_EQ(decode(top_down.bytes()), "2x2:" + kTwoByTwo);
}

TEST(DecodeDib, ThirtyTwoBitAlphaSurvivesOnlyWithAnAlphaMask) {
  Dib with_mask;
  with_mask.header_size = 124;
  with_mask.width = 1;
  with_mask.height = 1;
  with_mask.bits = 32;
  // This mask selects the fourth byte of each pixel, so 128 is kept as alpha. The other three
  // bytes are stored blue, green, red and come out as 30, 20, 10.
  with_mask.masks[3] = 0xff000000u;
  with_mask.pixels = rgba({10, 20, 30, 128});
  EXPECT_EQ(decode(with_mask.bytes()), "1x1:" + rgba({30, 20, 10, 128}));

  Dib without = with_mask;
  // With a zero alpha mask the fourth byte has no meaning, and the pixel must become opaque
  // instead of keeping 128.
  without.masks[3] = 0;
  EXPECT_EQ(decode(without.bytes()), "1x1:" + rgba({30, 20, 10, 255}));

  // A 40-byte header has no alpha mask: the fourth byte is never alpha.
  Dib info = with_mask;
  info.header_size = 40;
  EXPECT_EQ(decode(info.bytes()), "1x1:" + rgba({30, 20, 10, 255}));
}

TEST(DecodeDib, PalettesRunLengthsAndFiveBitColour) {
  const std::string table = rgba({0, 0, 0, 0, 255, 255, 255, 0});  // black, white
  Dib mono;
  mono.width = 3;
  mono.height = 1;
  mono.bits = 1;
  mono.after_header = table;
  // The highest bit is the leftmost pixel, so 1, 0, 1 reads as white, black, white. The five bits
  // left over are ignored, and three zero bytes pad the row to 4.
  mono.pixels = rgba({0b10100000, 0, 0, 0});
  EXPECT_EQ(decode(mono.bytes()), "3x1:" + rgba({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}));

  Dib four = mono;
  four.bits = 4;
  // A colour count of zero stands for a full table, 16 entries at 4 bits, but the table here has
  // two. The count must say so, or pixel bytes would be taken for colours.
  four.colours_used = 2;
  // Two pixels share a byte, high half first: 0x01 gives indexes 0 and 1, and the next byte gives
  // 0 for the third pixel.
  four.pixels = rgba({0x01, 0x00, 0, 0});
  EXPECT_EQ(decode(four.bytes()), "3x1:" + rgba({0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}));

  Dib eight = mono;
  eight.bits = 8;
  eight.colours_used = 2;
  eight.pixels = rgba({1, 1, 0, 0});
  EXPECT_EQ(decode(eight.bytes()), "3x1:" + rgba({255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255}));

  Dib rle = eight;
  rle.compression = 1;
  rle.pixels = rgba({2, 1, 1, 0, 0, 1});  // two of index 1, one of index 0, end of bitmap
  EXPECT_EQ(decode(rle.bytes()), "3x1:" + rgba({255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255}));
  // The data ends after the first run, with the third pixel unset. The whole image is refused, not
  // returned with a gap.
  rle.pixels = rgba({2, 1});  // no end mark
  EXPECT_EQ(decode(rle.bytes()), "none");

  Dib five;
  five.width = 1;
  five.height = 1;
  five.bits = 16;
  // Read low byte first this is 0x7c1f, five bits for each colour below an unused top bit. The
  // largest five-bit value, 31, must scale to 255 and not to 248, as a plain shift by three would
  // give.
  five.pixels = rgba({0x1f, 0x7c, 0, 0});  // red 31, green 0, blue 31
  EXPECT_EQ(decode(five.bytes()), "1x1:" + rgba({255, 0, 255, 255}));
}

TEST(DecodeDib, RefusesWhatItCannotTrust) {
  Dib good;
  // Two rows of 8 bytes make 16, the exact size needed. The check that this bitmap decodes shows
  // that a refusal below comes from the change made and not from the base.
  good.pixels = std::string(16, '\0');
  ASSERT_NE(decode(good.bytes()), "none");
  // Each change works on a fresh copy, so the cases do not add up.
  auto with = [&](auto change) {
    Dib d = good;
    change(d);
    return decode(d.bytes());
  };
  EXPECT_EQ(with([](Dib& d) { d.compression = 4; }), "none");   // JPEG
  EXPECT_EQ(with([](Dib& d) { d.compression = 5; }), "none");   // PNG
  // The bytes are padded to a full 64, so it is the header size itself that is refused, not a
  // short buffer.
  EXPECT_EQ(with([](Dib& d) { d.header_size = 64; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.height = 0; }), "none");
  // The lowest 32-bit value has no positive twin: negating it to get the row count would overflow.
  EXPECT_EQ(with([](Dib& d) { d.height = INT32_MIN; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.width = 0; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.width = 70000; }), "none");
  // One byte short of the 16 that two padded rows need.
  EXPECT_EQ(with([](Dib& d) { d.pixels.resize(15); }), "none");  // truncated
  EXPECT_EQ(with([](Dib& d) { d.width = 65535; d.height = 65535; }), "none");  // too many pixels
  EXPECT_EQ(with([](Dib& d) { d.bits = 8; d.colours_used = 100000; }), "none");
  // Cuts the data inside the 40-byte header, before all of its fields can be read.
  EXPECT_EQ(decode(good.bytes().substr(0, 30)), "none");
}

TEST(EncodePng, WritesOnlyTheThreeChunksAndSubFilteredRows) {
  RgbaImage image{2, 2, kTwoByTwo};
  auto png = encode_png_rgba(image);
  ASSERT_TRUE(png);
  auto back = decode_image_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 2u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, kTwoByTwo);

  ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::vector<std::string> chunks;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so it takes 12
  // bytes more than its data. The walk starts behind the 8-byte signature; the header chunk with
  // its 13 bytes of data then moves it from 8 to 33.
  for (std::size_t at = 8; at + 12 <= png->size();) {
    std::uint32_t length = (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
                           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
    std::string type = png->substr(at + 4, 4);
    chunks.push_back(type);
    if (type == "IDAT") idat += png->substr(at + 8, length);
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // The header data starts at 16, after signature, length and type: width 2, height 2, 8 bits a
  // channel, colour type 6 for RGBA, then three zeros. The explicit length keeps the zero bytes in
  // the string.
  EXPECT_EQ(png->substr(16, 13), std::string("\0\0\0\x02\0\0\0\x02\x08\x06\0\0\0", 13));
  // Each row is one filter byte and two 4-byte pixels, 9 bytes, so the rows start at 0 and 9.
  std::string raw(2 * (1 + 8), '\0');
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  // Filter type 1 is Sub, which stores each byte as its difference from the same channel of the
  // pixel to the left.
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[9], 1);
  EXPECT_EQ(static_cast<unsigned char>(raw[5]), 1u);  // green row: 0 - 255 wraps to 1
}

TEST(EncodePng, IncompressiblePixelsFallBackToStoredBlocks) {
  RgbaImage noise{64, 64, std::string(64 * 64 * 4, '\0')};
  // A fixed seed gives the same noise on every run. The top byte of the state is used because the
  // low bits of such a generator repeat after short periods.
  std::uint32_t state = 12345;
  for (auto& byte : noise.pixels) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  auto png = encode_png_rgba(noise);
  ASSERT_TRUE(png);
  auto back = decode_image_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, noise.pixels);
  // 64 rows of 257 bytes make 16448, which fits in one stored deflate block, whose limit is 65535
  // bytes.
  const std::size_t raw = 64 * (1 + 64 * 4);
  // The bound adds up signature, header chunk, data chunk frame, zlib header, one stored block
  // header, the raw rows, the zlib checksum and the end chunk: 16516 bytes. Noise that grew under
  // compression would exceed it.
  EXPECT_LE(png->size(), 8 + 25 + 12 + (2 + 5 + raw + 4) + 12);
}

}  // namespace
}  // namespace torvane
