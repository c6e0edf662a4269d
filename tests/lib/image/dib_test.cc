#include "lib/image/dib.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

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
    if (header_size >= 52) for (int i = 0; i < 3; ++i) put32(s, masks[i]);
    if (header_size >= 56) put32(s, masks[3]);
    s.resize(header_size, '\0');
    return s + after_header + pixels;
  }
};

// RGBA bytes of a decoded image, or "none".
std::string decode(const std::string& dib) {
  std::string copy = dib;
  std::optional<std::size_t> pixel_offset;
  if (apply_dib_alpha_fixup(copy)) pixel_offset = static_cast<unsigned char>(copy[0]);
  auto image = decode_dib(copy, pixel_offset);
  if (!image) return "none";
  return std::to_string(image->width) + "x" + std::to_string(image->height) + ":" + image->pixels;
}

std::string rgba(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Row 0 of the image (top) is red, green; row 1 is blue, white.
const std::string kTwoByTwo = rgba({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});

TEST(DecodeDib, BottomUpAndTopDownTwinsAgree) {
  Dib bottom_up;
  // Stored bottom row first, BGR, rows padded to 8 bytes.
  bottom_up.pixels = rgba({255, 0, 0, 255, 255, 255, 0, 0}) + rgba({0, 0, 255, 0, 255, 0, 0, 0});
  Dib top_down = bottom_up;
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
  with_mask.masks[3] = 0xff000000u;
  with_mask.pixels = rgba({10, 20, 30, 128});
  EXPECT_EQ(decode(with_mask.bytes()), "1x1:" + rgba({30, 20, 10, 128}));

  Dib without = with_mask;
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
  mono.pixels = rgba({0b10100000, 0, 0, 0});
  EXPECT_EQ(decode(mono.bytes()), "3x1:" + rgba({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}));

  Dib four = mono;
  four.bits = 4;
  four.colours_used = 2;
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
  rle.pixels = rgba({2, 1});  // no end mark
  EXPECT_EQ(decode(rle.bytes()), "none");

  Dib five;
  five.width = 1;
  five.height = 1;
  five.bits = 16;
  five.pixels = rgba({0x1f, 0x7c, 0, 0});  // red 31, green 0, blue 31
  EXPECT_EQ(decode(five.bytes()), "1x1:" + rgba({255, 0, 255, 255}));
}

TEST(DecodeDib, RunLengthPixelsTheCodingSkipsAreOpaqueBlackAndTheLastRowEndsTheData) {
  // A white first colour: a skipped pixel that took index 0 would come out white.
  Dib rle;
  rle.width = 3;
  rle.height = 2;
  rle.bits = 8;
  rle.compression = 1;
  rle.colours_used = 2;
  rle.after_header = rgba({255, 255, 255, 0, 0, 0, 255, 0});  // white, red
  // Bottom row: one red, a delta of one right, one red; top row: an early end of bitmap.
  rle.pixels = rgba({1, 1, 0, 2, 1, 0, 1, 1, 0, 0, 0, 1});
  const std::string black = rgba({0, 0, 0, 255}), red = rgba({255, 0, 0, 255});
  EXPECT_EQ(decode(rle.bytes()), "3x2:" + black + black + black + red + black + red);
  // Both rows written and ended, no end-of-bitmap mark: every row is done, so the data is whole.
  rle.pixels = rgba({3, 1, 0, 0, 3, 0, 0, 0});
  const std::string white = rgba({255, 255, 255, 255});
  EXPECT_EQ(decode(rle.bytes()), "3x2:" + white + white + white + red + red + red);
}

TEST(DecodeDib, RefusesWhatItCannotTrust) {
  Dib good;
  good.pixels = std::string(16, '\0');
  ASSERT_NE(decode(good.bytes()), "none");
  auto with = [&](auto change) {
    Dib d = good;
    change(d);
    return decode(d.bytes());
  };
  EXPECT_EQ(with([](Dib& d) { d.compression = 4; }), "none");   // JPEG
  EXPECT_EQ(with([](Dib& d) { d.compression = 5; }), "none");   // PNG
  EXPECT_EQ(with([](Dib& d) { d.header_size = 64; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.height = 0; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.height = INT32_MIN; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.width = 0; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.width = 70000; }), "none");
  EXPECT_EQ(with([](Dib& d) { d.pixels.resize(15); }), "none");  // truncated
  EXPECT_EQ(with([](Dib& d) { d.width = 65535; d.height = 65535; }), "none");  // too many pixels
  EXPECT_EQ(with([](Dib& d) { d.bits = 8; d.colours_used = 100000; }), "none");
  EXPECT_EQ(decode(good.bytes().substr(0, 30)), "none");
}

// A BMP file around a DIB: the 14-byte file header, with the offset of the pixels.
std::string bmp_file(const Dib& dib) {
  const std::string body = dib.bytes();
  std::string file = "BM";
  put32(file, static_cast<std::uint32_t>(14 + body.size()));
  put32(file, 0);
  put32(file, static_cast<std::uint32_t>(14 + body.size() - dib.pixels.size()));
  return file + body;
}

// The file reader: three channels, four where the pixel format carries alpha; the fault named
// in the message; the limit counted with the channels it writes.
TEST(DecodeBmp, FilesKeepTheirChannelsAndNameTheirFaults) {
  Dib rgb;  // the 2 x 2 of the first test, bottom-up
  rgb.pixels = rgba({255, 0, 0, 255, 255, 255, 0, 0}) + rgba({0, 0, 255, 0, 255, 0, 0, 0});
  Dib alpha;
  alpha.header_size = 124;
  alpha.width = 1;
  alpha.height = -1;
  alpha.bits = 32;
  alpha.masks[3] = 0xff000000u;
  alpha.pixels = rgba({10, 20, 30, 128});
  Dib top_down_rle = rgb;
  top_down_rle.bits = 8;
  top_down_rle.compression = 1;
  top_down_rle.height = -2;
  top_down_rle.pixels = rgba({0, 1});
  Dib huge = rgb;  // 24-bit: 3 bytes a pixel count, so 12000 x 15000 is 540 MB
  huge.width = 12000;
  huge.height = 15000;
  Dib under = huge;  // 12000 x 14900 is 536.4 MB, within 512 MiB; its rows are missing
  under.height = 14900;
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;  // "WxHxC:pixels" or the message
  };
  const Case cases[] = {
      {"24-bit", bmp_file(rgb), "2x2x3:" + rgba({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255})},
      {"alpha mask", bmp_file(alpha), "1x1x4:" + rgba({30, 20, 10, 128})},
      {"cut short", bmp_file(rgb).substr(0, bmp_file(rgb).size() - 1), "BMP decoding failed: truncated pixel data"},
      {"top-down run lengths", bmp_file(top_down_rle), "BMP decoding failed: damaged header"},
      {"not a BMP", "GIF89a", "BMP decoding failed: the data is not a BMP image"},
      {"over the limit", bmp_file(huge), "Memory limit exceeded"},
      {"under the limit", bmp_file(under), "BMP decoding failed: truncated pixel data"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_bmp(c.bytes);
    const std::string got =
        decoded ? std::to_string(decoded->width) + "x" + std::to_string(decoded->height) + "x" +
                      std::to_string(decoded->channels) + ":" +
                      std::string(reinterpret_cast<const char*>(decoded->data.get()),
                                  std::size_t{decoded->width} * decoded->height * static_cast<std::size_t>(decoded->channels))
                : decoded.error().message;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace torvane
