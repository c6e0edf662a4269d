/*
 * Runs small hand-written RLE8 and RLE4 streams through the painter and compares the result as
 * text. Each stream is painted into a 3 x 2 buffer prefilled with a marker, so pixels the stream
 * never touches stay visible. A failure gives its message in place of the picture, which lets one
 * table hold both outcomes.
 */
#include "lib/image/rle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

// Takes a list because the streams are full of zero bytes, at which a plain string literal would
// be cut.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Paints into a 3 × 2 RGB target first filled with '.', and shows it top row first: one letter a
// pixel, from the palette r (red), g (green), b (blue); an index past it paints black, 'k'.
std::string paint(const std::string& data, int bits) {
  // The three channels of a colour hold the same letter, so reading one byte of a pixel is enough
  // to name it.
  const std::vector<RleColour> palette = {{'r', 'r', 'r', 255}, {'g', 'g', 'g', 255}, {'b', 'b', 'b', 255}};
  std::string pixels(3 * 2 * 3, '.');
  auto painted = paint_rle(data, bits, palette,
                           RleTarget{reinterpret_cast<std::uint8_t*>(pixels.data()), 3, 2, 3});
  if (!painted) return painted.error().message;
  std::string shown;
  for (std::size_t at = 0; at < pixels.size(); at += 3) {
    shown += pixels[at] == '\0' ? 'k' : pixels[at];
    if (at / 3 == 2) shown += '/';
  }
  return shown;
}

TEST(PaintRle, RunsLiteralsDeltasAndTheirEnds) {
  struct Case {
    const char* what;
    std::string data;
    int bits;
    std::string painted;
  };
  // Rows are stored bottom first, so what a stream paints first appears after the slash. In the
  // padded literal, 0x21 0x00 0x00 holds the five indexes 2, 1, 0, 0, 0; three fit the row as
  // "bgr", and 0x77 is the padding to skip. Taken as data, it would shift each later pair by one
  // byte.
  const Case cases[] = {
      {"a run, end of line, a literal, end of bitmap", bytes({3, 1, 0, 0, 0, 3, 0, 1, 2, 0, 0, 1}), 8, "rgb/ggg"},
      {"an index past the palette", bytes({1, 7, 0, 1}), 8, ".../k.."},
      {"RLE4 runs alternate their two nibbles", bytes({3, 0x12, 0, 0, 2, 0x01, 0, 1}), 4, "rg./gbg"},
      {"a literal of three bytes is padded to a 16-bit boundary", bytes({0, 5, 0x21, 0x00, 0x00, 0x77, 0, 0, 1, 0x10, 0, 1}), 4, "g../bgr"},
      {"a delta skips pixels and rows", bytes({0, 2, 1, 1, 1, 2, 0, 1}), 8, ".b./..."},
      {"runs past the width are dropped", bytes({5, 1, 0, 0, 0, 5, 2, 2, 2, 2, 2, 0, 0, 1}), 8, "bbb/ggg"},
      {"every row done ends the data, mark or not", bytes({3, 1, 0, 0, 3, 2, 0, 0}), 8, "bbb/ggg"},
      {"a delta past the top ends it too", bytes({1, 0, 0, 2, 0, 9}), 8, ".../r.."},
      {"no end before the data does", bytes({3, 1, 0, 0}), 8, "truncated pixel data"},
      {"half a pair", bytes({3}), 8, "truncated pixel data"},
      {"a cut delta", bytes({0, 2, 1}), 8, "truncated delta"},
      {"a cut literal", bytes({0, 3, 1, 1}), 8, "truncated literal run"},
      {"no data", "", 8, "truncated pixel data"},
  };
  for (const Case& c : cases) EXPECT_EQ(paint(c.data, c.bits), c.painted) << c.what;
}

}  // namespace
}  // namespace torvane
