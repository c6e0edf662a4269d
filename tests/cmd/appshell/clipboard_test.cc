/*
 * Calls the clipboard commands by name through the app fixture and compares their replies as text,
 * with a clipboard in memory in place of the desktop's. Tests put bytes straight into its format
 * map, so they can offer damaged text or images that the writing command would not produce.
 * Replies begin with "ok: " or "error: ", and image replies are decoded back to pixels before they
 * are compared.
 */
#include "cmd/appshell/clipboard_commands.h"

#include <map>

#include <gtest/gtest.h>

#include "support/app_fixture.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/rgba_image.h"

namespace torvane {
namespace {

// A clipboard in memory; `failing` makes every write fail.
class MemoryClipboard final : public Clipboard {
 public:
  Result<void> set_text(std::string_view text) override {
    if (failing) return fail("refused");
    // New text replaces every format, so an image left from before cannot be read beside it. A
    // refused write returns earlier and leaves the old content in place.
    formats.clear();
    formats["text/plain;charset=utf-8"] = std::string(text);
    return {};
  }
  Result<std::optional<std::string>> get_text() override {
    auto it = formats.find("text/plain;charset=utf-8");
    // No text is a successful answer without a value, which differs from both an error and an
    // empty text.
    if (it == formats.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::vector<std::string> targets() override {
    std::vector<std::string> out;
    // The map gives its keys in sorted order, so image/bmp is listed before image/png whichever
    // was put in first.
    for (const auto& [target, bytes] : formats) out.push_back(target);
    return out;
  }
  std::optional<std::string> get_bytes(std::string_view target) override {
    auto it = formats.find(std::string(target));
    if (it == formats.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> formats;
  bool failing = false;
};

class ClipboardCommands : public ::testing::Test {
 protected:
  // Declared before the fixture, which takes its address: it is built first and destroyed last.
  MemoryClipboard clipboard;
  testing::AppFixture fixture{&clipboard};
};

TEST_F(ClipboardCommands, TextGoesBothWays) {
  EXPECT_EQ(fixture.call("write_clipboard_text", R"({"text":"héllo"})"), "ok: null");
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), "ok: \"héllo\"");
  // Empty text is still text. It must read back as an empty string and not as an unavailable
  // clipboard.
  EXPECT_EQ(fixture.call("write_clipboard_text", R"({"text":""})"), "ok: null");
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), "ok: \"\"");
  EXPECT_EQ(fixture.call("write_clipboard_text", "{}"),
            "error: invalid args `text` for command `write_clipboard_text`: command "
            "write_clipboard_text missing required key text");
}

TEST_F(ClipboardCommands, TextReadingFaultsHaveTheirTexts) {
  clipboard.formats = {{"image/png", "x"}};
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), std::string("error: ") + kClipboardUnavailable);
  // The explicit length of 8 keeps the zero byte in the string; the command answers only what
  // comes before it.
  clipboard.formats = {{"text/plain;charset=utf-8", std::string("cut\0here", 8)}};
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), "ok: \"cut\"");
  // The byte 0xff does not occur in valid UTF-8, so this text cannot be put into a JSON reply.
  clipboard.formats = {{"text/plain;charset=utf-8", "bad\xff"}};
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), std::string("error: ") + kClipboardUnconvertible);
  clipboard.failing = true;
  EXPECT_EQ(fixture.call("write_clipboard_text", R"({"text":"x"})"), std::string("error: ") + kClipboardNotPlaced);
}

// Takes off the prefix and the closing quote, then decodes the base64 and the PNG. As it returns a
// value it uses EXPECT and goes on with an empty image, so the caller's comparison fails as well.
RgbaImage decode_data_url(const std::string& reply) {
  const std::string prefix = "ok: \"data:image/png;base64,";
  EXPECT_TRUE(reply.starts_with(prefix)) << reply;
  auto png = base64_decode(reply.substr(prefix.size(), reply.size() - prefix.size() - 1));
  EXPECT_TRUE(png);
  auto image = decode_image_rgba(png.value_or(""));
  EXPECT_TRUE(image);
  return image.value_or(RgbaImage{});
}

TEST_F(ClipboardCommands, ImagesComeBackAsPngDataUrls) {
  RgbaImage pixel{1, 1, std::string("\x10\x20\x30\x40", 4)};
  clipboard.formats = {{"image/png", *encode_png_rgba(pixel)}};
  EXPECT_EQ(decode_data_url(fixture.call("read_clipboard_image", "{}")).pixels, pixel.pixels);

  // A BMP file: 14-byte file header, 40-byte info header, one 24-bit pixel.
  std::string bmp = std::string("BM") + std::string(8, '\0') + std::string("\x36\0\0\0", 4);
  // The fields set below are size 40, width 1, height 1, one plane and 24 bits, each small enough
  // for its low byte. The file header's last number, 0x36 or 54, is the pixel offset, 14 + 40.
  std::string info(40, '\0');
  info[0] = 40;
  info[4] = 1;
  info[8] = 1;
  info[12] = 1;
  info[14] = 24;
  // Stored as blue, green, red and one padding byte. The pixel comes back in the order 10 20 30
  // and opaque, since 24-bit pixels carry no alpha.
  bmp += info + std::string("\x30\x20\x10\0", 4);
  clipboard.formats = {{"image/bmp", bmp}};
  EXPECT_EQ(decode_data_url(fixture.call("read_clipboard_image", "{}")).pixels, std::string("\x10\x20\x30\xff", 4));

  // A damaged PNG is no image, and the bitmap beside it is not tried.
  clipboard.formats = {{"image/png", "\x89PNG\r\n\x1a\ngarbage"}, {"image/bmp", bmp}};
  EXPECT_EQ(fixture.call("read_clipboard_image", "{}"), "ok: null");
  // Text alone is a normal clipboard state, so the answer is null and not an error.
  clipboard.formats = {{"text/plain;charset=utf-8", "just text"}};
  EXPECT_EQ(fixture.call("read_clipboard_image", "{}"), "ok: null");
}

// After the UI loop's end the clipboard's work is dropped, and the read answers no image
// instead of waiting for work that never runs.
TEST_F(ClipboardCommands, AnImageAskedForAfterTheUiLoopEndedIsNone) {
  RgbaImage pixel{1, 1, std::string("\x10\x20\x30\x40", 4)};
  clipboard.formats = {{"image/png", *encode_png_rgba(pixel)}};
  // The image is put in place first, so the null below is due to the ended loop and not to an
  // empty clipboard.
  fixture.shell.end_ui_loop();
  EXPECT_EQ(fixture.call_off_ui("read_clipboard_image", Body(*json::read_value("{}"))), "ok: null");
}

}  // namespace
}  // namespace torvane
