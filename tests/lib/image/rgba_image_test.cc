/*
 * Checks the PNG encoder in two ways: by decoding its output back to the same pixels, and by
 * taking the bytes apart. A 2 x 2 image shows the chunk layout and the row filter, with zlib
 * inflating the data independently of the decoder. Pseudo-random pixels then bound the size when
 * compression gains nothing.
 */
#include "lib/image/rgba_image.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

// Row 0 of the image (top) is red, green; row 1 is blue, white.
const std::string kTwoByTwo("\xff\0\0\xff\0\xff\0\xff\0\0\xff\xff\xff\xff\xff\xff", 16);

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
  // A chunk takes at least 12 bytes: length, type and checksum, four each. The length counts only
  // the data, so the step is 12 + length.
  for (std::size_t at = 8; at + 12 <= png->size();) {
    std::uint32_t length = (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
                           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
    std::string type = png->substr(at + 4, 4);
    chunks.push_back(type);
    if (type == "IDAT") idat += png->substr(at + 8, length);
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(png->substr(16, 13), std::string("\0\0\0\x02\0\0\0\x02\x08\x06\0\0\0", 13));
  // Each row is a filter byte and 8 pixel bytes, so the filter bytes, 1 for Sub, stand at 0 and 9.
  std::string raw(2 * (1 + 8), '\0');
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[9], 1);
  EXPECT_EQ(static_cast<unsigned char>(raw[5]), 1u);  // green row: 0 - 255 wraps to 1
}

TEST(EncodePng, IncompressiblePixelsFallBackToStoredBlocks) {
  RgbaImage noise{64, 64, std::string(64 * 64 * 4, '\0')};
  std::uint32_t state = 12345;
  for (auto& byte : noise.pixels) {
    state = state * 1103515245u + 12345u;
    // The low bits of this generator repeat after short periods; the top byte is much harder to
    // compress.
    byte = static_cast<char>(state >> 24);
  }
  auto png = encode_png_rgba(noise);
  ASSERT_TRUE(png);
  auto back = decode_image_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, noise.pixels);
  const std::size_t raw = 64 * (1 + 64 * 4);
  // Signature, IHDR and IDAT framing, then the zlib header, one stored block's header, the rows
  // and the checksum, then IEND: with raw at 16448, at most 16516 bytes.
  EXPECT_LE(png->size(), 8 + 25 + 12 + (2 + 5 + raw + 4) + 12);
}

}  // namespace
}  // namespace torvane
