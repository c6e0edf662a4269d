#include "cmd/files/images.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "cmd/files/files_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/image/image_codec.h"
#include "lib/image/image_resize.h"
#include "lib/image/rgba_image.h"
#include "support/command_output.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/json.h"

namespace torvane {
namespace {

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FitImageSize, KeepsTheTwoStepRounding) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, out_w, out_h;
  };
  const Case cases[] = {
      {3000, 2000, 1000, 1000, 999, 666}, {4000, 3000, 1600, 1600, 1600, 1200}, {1000, 3000, 800, 800, 266, 798},
      {5000, 100, 1000, 1000, 1000, 20},  {640, 480, 1920, 1080, 640, 480},     {300, 200, 0, 0, 1, 1},
      {1000, 1, 10, 10, 1, 1},            {10, 10, 10, 10, 10, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_image_size(c.w, c.h, c.max_w, c.max_h), std::make_pair(c.out_w, c.out_h))
        << c.w << "x" << c.h << " in " << c.max_w << "x" << c.max_h;
  }
}

class Images : public testing::FilesFixture {
 protected:
  // The path as the row hands it to the image bodies, passed for reading.
  ReadPathArg arg(const std::filesystem::path& path) {
    return testing::passed_arg<AccessKind::Read>(fixture_.app.access.gate, fixture_.shell, path.string()).value();
  }
  // ImageMagick writes the format its name says, or `coder` when given; its random pictures
  // (plasma) are the same on every run.
  std::filesystem::path make(const std::string& name, const std::string& convert_args, std::string coder = "") {
    const auto path = docs() / name;
    if (name.ends_with(".jfif")) coder = "jpeg";
    if (name.ends_with(".apng")) coder = "png";
    const std::string target = (coder.empty() ? "" : coder + ":") + "'" + path.string() + "'";
    EXPECT_EQ(std::system(("convert -seed 1 " + convert_args + " " + target).c_str()), 0) << convert_args;
    return path;
  }
  // The JPEG of a successful optimize_image, saved beside the documents.
  std::filesystem::path optimized(const std::filesystem::path& source, std::uint32_t w, std::uint32_t h,
                                  std::uint8_t quality = 80) {
    auto url = optimize_image(arg(source), w, h, quality);
    EXPECT_TRUE(url) << url.error().message;
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url && url->starts_with(prefix));
    const auto out = docs() / (source.filename().string() + ".out.jpg");
    write(out, url ? *base64_decode(url->substr(prefix.size())) : "");
    return out;
  }
  static std::string identify(const std::filesystem::path& jpeg, const char* format) {
    return testing::run_command("identify -format '" + std::string(format) + "' '" + jpeg.string() + "'").out;
  }
};

TEST_F(Images, ShrinksIntoTheBoxAsABaselineJpeg) {
  struct Case {
    std::string source;
    std::uint32_t max_w, max_h;
    std::string expected;  // identify's "%w %h %[jpeg:sampling-factor] %Q %[channels]"
  };
  const Case cases[] = {
      {"-size 3000x2000 gradient:red-blue", 1000, 1000, "999 666 1x1,1x1,1x1 75 srgb"},
      {"-size 1000x3000 plasma:fractal", 800, 800, "266 798 1x1,1x1,1x1 75 srgb"},
      {"-size 5000x100 xc:orange", 1000, 1000, "1000 20 1x1,1x1,1x1 75 srgb"},
      {"-size 640x480 xc:teal", 1920, 1080, "640 480 1x1,1x1,1x1 75 srgb"},
      {"-size 1000x1 xc:teal", 10, 10, "1 1 1x1,1x1,1x1 75 srgb"},
      {"-size 300x200 xc:teal", 0, 0, "1 1 1x1,1x1,1x1 75 srgb"},
      {"-size 400x300 gradient:white-black -colorspace Gray -depth 16", 200, 200, "200 150 1x1 75 gray"},
      {"-size 40x30 gradient:white-black -colorspace Gray -alpha on -channel A -fx 0.5 -depth 8", 40, 30,
       "40 30 1x1 75 gray"},
      {"-size 64x48 gradient:red-blue -depth 16", 32, 32, "32 24 1x1,1x1,1x1 75 srgb"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto source = make("case" + std::to_string(n++) + ".png", c.source);
    EXPECT_EQ(identify(optimized(source, c.max_w, c.max_h), "%w %h %[jpeg:sampling-factor] %Q %[channels]"), c.expected)
        << c.source;
  }
}

TEST_F(Images, DecodesEachFormatByItsExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.gif", "-size 30x20 xc:red"},
      {"a.BMP", "-size 30x20 xc:red"},
      {"a.webp", "-size 30x20 xc:red -quality 90"},
      {"alpha.webp", "-size 30x20 xc:red -alpha on -channel A -fx 0.5"},
      {"a.jpeg", "-size 30x20 xc:red"},
      {"a.jfif", "-size 30x20 xc:red"},
      {"a.apng", "-size 30x20 xc:red"},
      {"anim.webp", "-size 30x20 -delay 10 xc:red xc:blue -loop 0"},
  };
  for (const auto& [name, args] : cases) {
    const auto path = make(name, args);
    EXPECT_EQ(identify(optimized(path, 15, 15), "%w %h"), "15 10") << name;
    const std::string reported = reply_json(*read_image(arg(path)));
    EXPECT_NE(reported.find("\"width\":30,\"height\":20"), std::string::npos) << name;
  }
}

TEST_F(Images, DropsAlphaWithoutBlending) {
  // Left half: transparent black; right half: transparent red. A blend would make both white.
  RgbaImage image{16, 8, {}};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) image.pixels += x < 8 ? std::string("\0\0\0\0", 4) : std::string("\xff\0\0\0", 4);
  }
  const auto path = docs() / "clear.png";
  write(path, *encode_png_rgba(image));
  const auto jpeg = optimized(path, 100, 100);
  const std::string bytes = testing::read_file(jpeg);
  auto decoded = decode_image(bytes, ImageFormat::Jpeg);
  ASSERT_TRUE(decoded) << decoded.error().message;
  const auto* px = decoded->data.get();
  EXPECT_LT(px[(4 * 16 + 2) * 3 + 0], 16);  // black stays black
  EXPECT_GT(px[(4 * 16 + 13) * 3 + 0], 230);  // red stays red
  EXPECT_LT(px[(4 * 16 + 13) * 3 + 1], 30);
}

TEST_F(Images, QualityHasNoEffect) {
  const auto path = make("q.png", "-size 120x80 plasma:fractal");
  EXPECT_EQ(optimize_image(arg(path), 60, 60, 10).value_or("a"),
            optimize_image(arg(path), 60, 60, 100).value_or("b"));
  const std::string jpeg = testing::read_file(optimized(path, 60, 60));
  // JFIF 1.01, no units, 1:1; the luminance table starts with annex K's values at 50 %.
  EXPECT_EQ(jpeg.substr(6, 9), std::string("JFIF\0\1\1\0\0", 9));
  const auto dqt = jpeg.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  EXPECT_EQ(jpeg.substr(dqt + 5, 8), std::string("\x08\x06\x06\x07\x06\x05\x08\x07", 8));
}

TEST_F(Images, RefusesWhatItCannotDecode) {
  const std::string png = testing::read_file(make("real.png", "-size 4x4 xc:red"));
  // The VP8 stream of a WebP without its RIFF header, which libwebp would decode by itself.
  const std::string bare_vp8 = testing::read_file(make("real.webp", "-size 4x4 xc:red")).substr(20);
  const std::string garbage_png = png.substr(0, 8) + std::string(40, 'x');
  // A BMP of 5 x 0 pixels, 24 bits each, with a row's worth of bytes after its header.
  std::string no_rows("BM\x76\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x05\0\0\0\0\0\0\0\x01\0\x18\0", 30);
  no_rows += std::string(24, '\0') + std::string(64, '\x5a');
  struct Case {
    std::string name, bytes, message;
  };
  const Case cases[] = {
      {"image.webp", png, "WebP decoding failed: the data is not a WebP image"},
      {"bare.webp", bare_vp8, "WebP decoding failed: the data is not a WebP image"},
      {"photo.jpg", png, "JPEG decoding failed: the data is not a JPEG image"},
      {"notes.txt", "text", "The file extension .txt was not recognized as an image format"},
      {"README", "text", "The image format could not be determined"},
      {"odd.", "text", "The image format could not be determined"},
      {"scan.TIF", "II*\0", "The image format TIFF is not supported"},
      {"pic.ppm", "P6", "The image format PNM is not supported"},
      {"icon.ico", "", "The image format ICO is not supported"},
      {"empty.png", "", "PNG decoding failed: the data is not a PNG image"},
      {"rows.bmp", no_rows, "BMP decoding failed: damaged header"},
  };
  for (const auto& c : cases) {
    write(docs() / c.name, c.bytes);
    auto result = optimize_image(arg((docs() / c.name)), 10, 10, 75);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  write(docs() / "broken.png", garbage_png);
  auto broken = optimize_image(arg((docs() / "broken.png")), 10, 10, 75);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("PNG decoding failed: ")) << broken.error().message;
  EXPECT_EQ(optimize_image(arg((docs() / "gone.png")), 10, 10, 75).error().message,
            "No such file or directory (os error 2)");
}

// A PNG that is a header alone: the limit is decided before any pixel is read.
std::string png_header(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type, std::uint8_t depth) {
  std::string ihdr = "IHDR";
  append_u32_be(ihdr, width);
  append_u32_be(ihdr, height);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colour_type);
  ihdr += std::string(3, '\0');
  std::string out("\x89PNG\r\n\x1a\n", 8);
  append_u32_be(out, 13);
  out += ihdr;
  append_u32_be(out, 0);  // the checksum is not looked at
  return out;
}

TEST_F(Images, TheDecodedSizeLimitCountsTheDecodersChannels) {
  const std::pair<std::string, std::string> cases[] = {
      {png_header(23000, 23000, 0, 8), "PNG decoding failed: "},  // 529 MB of grey: under, then no pixels
      {png_header(23000, 23000, 6, 8), "Memory limit exceeded"},
      {png_header(16384, 16384, 0, 16), "PNG decoding failed: "},  // exactly 512 MiB is allowed
      {png_header(16385, 16384, 0, 16), "Memory limit exceeded"},
      {png_header(13000, 13000, 3, 8), "PNG decoding failed: "},  // a palette counts 3
  };
  for (const auto& [bytes, message] : cases) {
    write(docs() / "big.png", bytes);
    auto result = optimize_image(arg((docs() / "big.png")), 10, 10, 75);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(message)) << result.error().message;
    EXPECT_EQ(read_image(arg((docs() / "big.png")))->width, 0u);
  }
}

// Whatever the bytes, a decoder fails with a message or gives a whole picture.
void expect_sound(const Result<DecodedImage>& decoded, const std::string& what) {
  if (!decoded) {
    EXPECT_FALSE(decoded.error().message.empty()) << what;
    return;
  }
  ASSERT_GT(decoded->width, 0u) << what;
  ASSERT_GT(decoded->height, 0u) << what;
  ASSERT_TRUE(decoded->channels >= 1 && decoded->channels <= 4) << what;
  const std::size_t size = std::size_t{decoded->width} * decoded->height * decoded->channels * decoded->bytes_per_sample;
  volatile std::uint8_t last = decoded->data.get()[size - 1];  // the whole buffer is there
  (void)last;
}

TEST_F(Images, MalformedInputsFailCleanly) {
  const char* picture = "-size 9x7 plasma:fractal -colors 6";
  const std::pair<ImageFormat, std::string> sources[] = {
      {ImageFormat::Png, testing::read_file(make("m.png", picture))},
      {ImageFormat::Png, testing::read_file(make("m16.png", "-size 9x7 plasma:fractal -depth 16"))},
      {ImageFormat::Gif, testing::read_file(make("m.gif", picture))},
      {ImageFormat::Webp, testing::read_file(make("m.webp", picture))},
      {ImageFormat::Webp, testing::read_file(make("anim.webp", "-size 9x7 -delay 10 xc:red xc:blue -loop 0"))},
      {ImageFormat::Bmp, testing::read_file(make("m.bmp", picture))},
      {ImageFormat::Bmp, testing::read_file(make("rle.bmp", std::string(picture) + " -compress RLE", "bmp3"))},
      {ImageFormat::Jpeg, testing::read_file(make("m.jpg", picture))},
  };
  std::mt19937 random(20261215);
  for (const auto& [format, bytes] : sources) {
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 40) {
      expect_sound(decode_image(bytes.substr(0, cut), format), "cut at " + std::to_string(cut));
    }
    for (int round = 0; round < 300; ++round) {
      std::string mutant = bytes;
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        mutant[random() % mutant.size()] = static_cast<char>(random());
      }
      expect_sound(decode_image(mutant, format), "mutant " + std::to_string(round));
    }
  }
}

// Files whose Huffman tables do not hold what their scans need: a decoder that trusts them
// reads uninitialised memory and writes past its arrays.
TEST_F(Images, AJpegWithBrokenHuffmanTablesIsRefused) {
  const std::string jpeg = testing::read_file(make("t.jpg", "-size 9x7 plasma:fractal"));
  const std::string progressive = testing::read_file(make("p.jpg", "-size 64x48 plasma:fractal -interlace JPEG"));
  EXPECT_TRUE(decode_image(jpeg, ImageFormat::Jpeg));
  EXPECT_TRUE(decode_image(progressive, ImageFormat::Jpeg));  // its first scans come before any AC table
  std::string undefined = jpeg;
  const auto scan = undefined.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  undefined[scan + 6] = '\x33';  // a scan names tables 3, which no segment defined
  std::string crowded = jpeg;
  const auto table = crowded.find("\xFF\xC4");
  ASSERT_NE(table, std::string::npos);
  crowded[table + 20] = '\xFF';  // more than 256 codes in one table
  // A segment's length that leaves two bytes after its last table: read as the start of one
  // more table, whose counts (257 codes) run on into what follows.
  std::string overlong = jpeg.substr(0, table) + std::string("\xFF\xC4\x00\x16\x00\x01", 6) + std::string(15, '\0') +
                         "\x05\x10\x11" + std::string(15, '\x10') + jpeg.substr(table);
  for (const auto* bad : {&undefined, &crowded, &overlong}) {
    auto decoded = decode_image(*bad, ImageFormat::Jpeg);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message.starts_with("JPEG decoding failed: ")) << decoded.error().message;
  }
}

// A JPEG that lost data is damaged data: read_image gives no size and optimize_image the
// decoder's message, however much of the picture could still be shown. Warnings that lose no
// pixel leave the picture as it is.
TEST_F(Images, AJpegThatLostDataIsDamaged) {
  const std::string whole = testing::read_file(make("whole.jpg", "-size 64x48 plasma:fractal"));
  const auto scan = whole.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  const std::size_t data = scan + 2 + (static_cast<unsigned char>(whole[scan + 2]) << 8 | static_cast<unsigned char>(whole[scan + 3]));
  const std::size_t end = whole.size() - 2;
  ASSERT_EQ(whole.substr(end), "\xFF\xD9");
  std::string marker_in_scan = whole;
  marker_in_scan.replace(data + (end - data) / 2, 2, "\xFF\xD3");  // a restart marker where none is due
  std::string newer_jfif = whole;
  ASSERT_EQ(newer_jfif.substr(6, 5), std::string("JFIF\0", 5));
  newer_jfif[11] = '\x03';
  const std::string premature = "JPEG decoding failed: Premature end of JPEG file";
  const std::string progressive = testing::read_file(make("progressive.jpg", "-size 64x48 plasma:fractal -interlace JPEG"));
  const struct {
    std::string name, bytes;
    std::string error;  // empty: decodes at 64 x 48
  } cases[] = {
      {"whole", whole, ""},
      {"cut after the scan header", whole.substr(0, data), premature},
      {"cut mid-scan", whole.substr(0, data + (end - data) / 2), premature},
      {"cut before the end marker", whole.substr(0, end), premature},
      {"corrupted scan bytes", marker_in_scan, "JPEG decoding failed: Corrupt JPEG data: premature end of data segment"},
      {"bytes before the end marker", whole.substr(0, end) + "pad" + whole.substr(end), ""},
      {"a newer JFIF revision", newer_jfif, ""},
      {"progressive", progressive, ""},
      {"progressive, cut after half its scans", progressive.substr(0, progressive.size() / 2), premature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = docs() / "picture.jpg";
    write(path, c.bytes);
    auto info = read_image(arg(path));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(std::make_pair(info->width, info->height),
              c.error.empty() ? std::make_pair(64u, 48u) : std::make_pair(0u, 0u));
    auto optimized = optimize_image(arg(path), 100, 100, 75);
    if (c.error.empty()) {
      ASSERT_TRUE(optimized) << optimized.error().message;
      auto again = decode_image(*base64_decode(optimized->substr(std::string_view("data:image/jpeg;base64,").size())),
                                ImageFormat::Jpeg);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(std::make_pair(again->width, again->height), std::make_pair(64u, 48u));
    } else {
      ASSERT_FALSE(optimized);
      EXPECT_EQ(optimized.error().message, c.error);
    }
  }
}

TEST_F(Images, JpegColourTypesComeOutAsGreyOrRgb) {
  const struct {
    const char* args;
    int channels;
    std::uint8_t first[3];
  } cases[] = {
      {"-size 8x8 xc:'rgb(200,30,60)'", 3, {200, 30, 60}},
      {"-size 8x8 xc:'rgb(200,30,60)' -colorspace Gray", 1, {68}},
      {"-size 8x8 xc:'rgb(200,30,60)' -colorspace CMYK", 3, {200, 30, 60}},
      {"-size 8x8 xc:'rgb(200,30,60)' -interlace JPEG", 3, {200, 30, 60}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_image(testing::read_file(make("c.jpg", c.args)), ImageFormat::Jpeg);
    ASSERT_TRUE(decoded) << c.args << ": " << decoded.error().message;
    EXPECT_EQ(decoded->channels, c.channels) << c.args;
    for (int i = 0; i < c.channels; ++i) {
      EXPECT_NEAR(decoded->data.get()[i], c.first[i], 3) << c.args << " channel " << i;
    }
  }
}

TEST_F(Images, ReadsRunLengthEncodedBmp) {
  // RLE8 as ImageMagick writes it, against ImageMagick's own reading of the file.
  const auto path = make("rle8.bmp", "-size 19x7 plasma:fractal -colors 6 -compress RLE", "bmp3");
  const std::string bytes = testing::read_file(path);
  ASSERT_EQ(bytes.substr(30, 4), std::string("\1\0\0\0", 4)) << "not RLE8";
  auto decoded = decode_image(bytes, ImageFormat::Bmp);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data.get()), 19 * 7 * 3),
            testing::run_command("convert '" + path.string() + "' -depth 8 rgb:-").out);

  // RLE4, 4 × 2, palette red and blue: the bottom row a run of alternating nibbles, the top row
  // three literal pixels and one left unwritten (black).
  std::string rle4 = "BM";
  rle4 += std::string("\0\0\0\0\0\0\0\0\x3e\0\0\0", 12);
  rle4 += std::string("\x28\0\0\0\4\0\0\0\2\0\0\0\1\0\4\0\2\0\0\0", 20);
  rle4 += std::string(12, '\0') + std::string("\2\0\0\0\0\0\0\0", 8);
  rle4 += std::string("\0\0\xff\0\xff\0\0\0", 8);
  rle4 += std::string("\4\x01\0\0\0\3\x11\x10\0\1", 10);
  decoded = decode_image(rle4, ImageFormat::Bmp);
  ASSERT_TRUE(decoded) << decoded.error().message;
  const std::string r("\xff\0\0", 3), b("\0\0\xff", 3), k("\0\0\0", 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data.get()), 24), b + b + b + k + r + b + r + b);
  EXPECT_EQ(call_path("read_image", (docs() / "rle8.bmp").string()).substr(0, 27), R"(ok: {"width":19,"height":7,)");
}

TEST_F(Images, ReadImageSizesByContentAndTypesByName) {
  const std::string png = testing::read_file(make("p.png", "-size 12x5 xc:red"));
  const std::string jpeg = testing::read_file(make("j.jpg", "-size 7x3 xc:red"));
  struct Case {
    std::string name, bytes;
    std::string json_start;  // up to the Base64 text
  };
  const Case cases[] = {
      {"photo.PNG", png, R"({"width":12,"height":5,"format":"png","data_url":"data:image/png;base64,)"},
      {"shot.jpeg", jpeg, R"({"width":7,"height":3,"format":"jpeg","data_url":"data:image/jpeg;base64,)"},
      {"shot.png", jpeg, R"({"width":7,"height":3,"format":"png","data_url":"data:image/png;base64,)"},
      {"drawing.SVG", "<svg/>", R"({"width":0,"height":0,"format":"svg","data_url":"data:image/svg+xml;base64,)"},
      {"scan.tif", "II*\0", R"({"width":0,"height":0,"format":"tif","data_url":"data:image/png;base64,)"},
      {"broken.png", png.substr(0, 30), R"({"width":0,"height":0,"format":"png","data_url":"data:image/png;base64,)"},
      {"picture", png, R"({"width":12,"height":5,"format":"","data_url":"data:image/png;base64,)"},
      {"empty.gif", "", R"({"width":0,"height":0,"format":"gif","data_url":"data:image/gif;base64,)"},
      {"BILD.ÄPNG", png, R"({"width":12,"height":5,"format":"äpng","data_url":"data:image/png;base64,)"},
  };
  for (const auto& c : cases) {
    write(docs() / c.name, c.bytes);
    EXPECT_EQ(call_path("read_image", (docs() / c.name).string()),
              "ok: " + std::string(c.json_start) + base64_encode(c.bytes) + "\"}")
        << c.name;
  }
}

// A decoded picture as 8-bit RGBA, the layout the oracle writes.
std::string as_rgba(const DecodedImage& image) {
  std::string out;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  out.reserve(pixels * 4);
  const std::uint8_t* in = image.data.get();
  const int step = image.bytes_per_sample;
  const int high = step == 2 ? 1 : 0;  // 16-bit samples in native (little-endian) order
  for (std::size_t i = 0; i < pixels; ++i, in += image.channels * step) {
    auto sample = [&](int c) { return static_cast<char>(in[c * step + high]); };
    const bool grey = image.channels <= 2;
    out += sample(0);
    out += grey ? sample(0) : sample(1);
    out += grey ? sample(0) : sample(2);
    out += image.channels == 2 ? sample(1) : image.channels == 4 ? sample(3) : '\xff';
  }
  return out;
}

std::optional<ImageFormat> format_of(const std::string& name) {
  if (name.ends_with(".png")) return ImageFormat::Png;
  if (name.ends_with(".jpg")) return ImageFormat::Jpeg;
  if (name.ends_with(".gif")) return ImageFormat::Gif;
  if (name.ends_with(".webp")) return ImageFormat::Webp;
  if (name.ends_with(".bmp")) return ImageFormat::Bmp;
  return std::nullopt;
}

// Pillow writes the pictures (and ImageMagick the interlaced PNG and the run-length BMP), then
// reads each back; a file cut to 60 % of its length is refused by it and by every decoder
// here, with the 0 x 0 answer and the decoder's message. Where Pillow decodes, the sizes agree,
// and the pixels too for the formats whose decoders are not the libraries used here (Pillow
// decodes JPEG and WebP through libjpeg-turbo and libwebp themselves, so those compare sizes).
TEST_F(Images, AgreesWithPillowOnWholeTopDownAndCutFiles) {
  const std::string oracle = std::string(TORVANE_SOURCE_DIR) + "/tests/cmd/files/image_oracle.py";
  std::istringstream names(testing::run_command("/usr/bin/python3 '" + oracle + "' make '" + docs().string() + "'").out);
  const auto raw = base() / "oracle.rgba";
  int files = 0, cut = 0;
  for (std::string name; std::getline(names, name);) {
    SCOPED_TRACE(name);
    ++files;
    const auto path = docs() / name;
    const auto format = format_of(name);
    ASSERT_TRUE(format);
    const std::string answer = testing::run_command("/usr/bin/python3 '" + oracle + "' read '" + path.string() + "' '" + raw.string() + "'").out;
    const std::string bytes = testing::read_file(path);
    auto decoded = decode_image(bytes, *format);
    auto info = read_image(arg(path));
    ASSERT_TRUE(info) << info.error().message;
    auto optimized = optimize_image(arg(path), 60, 60, 75);
    if (answer == "refused\n") {
      ++cut;
      EXPECT_FALSE(decoded) << "decoded " << decoded->width << "x" << decoded->height;
      EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(0u, 0u));
      ASSERT_FALSE(optimized);
      const std::string prefix = name.ends_with(".jpg") ? "JPEG" : name.ends_with(".png") ? "PNG"
                                 : name.ends_with(".gif") ? "GIF" : name.ends_with(".bmp") ? "BMP" : "WebP";
      EXPECT_TRUE(optimized.error().message.starts_with(prefix + " decoding failed: ")) << optimized.error().message;
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(answer, std::to_string(decoded->width) + " " + std::to_string(decoded->height) + "\n");
    EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(decoded->width, decoded->height));
    EXPECT_TRUE(optimized) << optimized.error().message;
    if (*format != ImageFormat::Jpeg && *format != ImageFormat::Webp) {
      EXPECT_TRUE(as_rgba(*decoded) == testing::read_file(raw)) << "the pixels differ from Pillow's";
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(cut * 2, files) << "every cut file is refused, every whole one decoded";
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  append_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  append_u32_be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// Raw deflate blocks of `data`, ending on a byte boundary with nothing carried over, so that
// such pieces can follow one another in one stream.
std::string deflate_piece(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A 1 x 1 RGBA PNG whose pixel stream holds the picture's row (its filter byte and one black
// transparent pixel) and then `copies` x 16 MiB of zeros past it, about 16 KiB each once
// compressed. The stream is whole and its checksum right.
std::string inflating_png(int copies) {
  const std::string row(5, '\0'), zeros(16 << 20, '\0');
  std::string stream = "\x78\xda" + deflate_piece(row);
  uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(row.data()), 5);
  const std::string piece = copies > 0 ? deflate_piece(zeros) : "";
  for (int i = 0; i < copies; ++i) {
    stream += piece;
    adler = adler32(adler, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  }
  stream += std::string("\x03\x00", 2);  // a final, empty fixed-Huffman block
  append_u32_be(stream, static_cast<std::uint32_t>(adler));
  std::string ihdr;
  append_u32_be(ihdr, 1);
  append_u32_be(ihdr, 1);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
  for (std::size_t at = 0; at < stream.size(); at += 1 << 16) png += png_chunk("IDAT", stream.substr(at, 1 << 16));
  return png + png_chunk("IEND", "");
}

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// How much the peak resident memory of a child grows while it decodes `bytes`, in MiB, and
// whether the decode succeeded (the child's exit code). The child starts from this process's
// pages, so only what the decode adds counts.
std::pair<long, bool> decode_growth_mib(const std::string& bytes, ImageFormat format) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const long before = peak_resident_kib();
    const bool decoded = decode_image(bytes, format).has_value();
    const long grown = (peak_resident_kib() - before) / 1024;
    (void)!::write(pipe_ends[1], &grown, sizeof grown);
    ::_exit(decoded ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  long grown = -1;
  EXPECT_EQ(::read(pipe_ends[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {grown, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The 1 x 1 PNG whose pixel stream inflates to 1 GiB decodes to its one pixel and stays small;
// the decoder stops at what the declared picture needs.
TEST(ImageMemory, APixelStreamPastThePictureIsNotInflatedIntoMemory) {
  const std::string bomb = inflating_png(64);
  ASSERT_LT(bomb.size(), 2u << 20);
  const auto [grown, decoded] = decode_growth_mib(bomb, ImageFormat::Png);
  EXPECT_TRUE(decoded);
  EXPECT_LT(grown, 64) << "MiB more at the peak";
  auto image = decode_image(bomb, ImageFormat::Png);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(std::make_tuple(image->width, image->height, image->channels), std::make_tuple(1u, 1u, 4));
}

// Checksums: a chunk whose CRC does not match and a pixel stream whose Adler-32 does not match
// are damaged data, though every pixel could be read.
TEST_F(Images, APngWithAWrongChecksumIsDamaged) {
  const std::string good = inflating_png(0);
  ASSERT_TRUE(decode_image(good, ImageFormat::Png));
  const std::size_t idat = good.find("IDAT") - 4;
  const std::size_t length = static_cast<unsigned char>(good[idat + 3]);  // one short chunk
  std::string bad_crc = good;
  bad_crc[idat + 8 + length + 3] ^= 1;
  std::string bad_adler = good;
  bad_adler[idat + 8 + length - 1] ^= 1;
  bad_adler.replace(idat, 12 + length, png_chunk("IDAT", bad_adler.substr(idat + 8, length)));
  const std::pair<std::string, std::string> cases[] = {
      {bad_crc, "PNG decoding failed: IDAT: CRC error"},
      {bad_adler, "PNG decoding failed: IDAT: incorrect data check"},
  };
  for (const auto& [bytes, message] : cases) {
    write(docs() / "sum.png", bytes);
    auto result = optimize_image(arg((docs() / "sum.png")), 10, 10, 75);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(read_image(arg((docs() / "sum.png")))->width, 0u);
  }
}

}  // namespace
}  // namespace torvane
