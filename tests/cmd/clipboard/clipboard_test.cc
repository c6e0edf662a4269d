#include "cmd/clipboard/clipboard_commands.h"

#include <map>

#include <gtest/gtest.h>

#include "lib/image/rgba_image.h"
#include "support/app_fixture.h"
#include "util/base64.h"
#include "util/json.h"

namespace torvane {
namespace {

// A clipboard in memory that answers at once; `failing` makes every write fail, and `silent`
// answers every read as an owner that did not answer in time would be.
class MemoryClipboard final : public Clipboard {
 public:
  void set_text(std::string text, PlacedDone placed) override {
    if (failing) return placed(false);
    formats.clear();
    formats["text/plain;charset=utf-8"] = std::move(text);
    placed(true);
  }
  void read_text(TextDone done) override { read_bytes("text/plain;charset=utf-8", std::move(done)); }
  void read_targets(TargetsDone done) override {
    std::vector<std::string> out;
    for (const auto& [target, bytes] : formats) out.push_back(target);
    done({owner(), silent ? std::vector<std::string>{} : out});
  }
  void read_bytes(std::string_view target, TextDone done) override {
    auto it = formats.find(std::string(target));
    if (silent || it == formats.end()) {
      done({owner(), std::nullopt});
      return;
    }
    done({owner(), it->second});
  }

  std::map<std::string, std::string> formats;
  bool failing = false;
  bool silent = false;

 private:
  Owner owner() const { return silent ? Owner::Silent : Owner::Answered; }
};

class ClipboardCommands : public ::testing::Test {
 protected:
  MemoryClipboard clipboard;
  testing::AppFixture fixture{&clipboard};
};

TEST_F(ClipboardCommands, TextGoesBothWays) {
  EXPECT_EQ(fixture.call("write_clipboard_text", R"({"text":"héllo"})"), "ok: null");
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), "ok: \"héllo\"");
  EXPECT_EQ(fixture.call("write_clipboard_text", R"({"text":""})"), "ok: null");
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), "ok: \"\"");
  EXPECT_EQ(fixture.call("write_clipboard_text", "{}"),
            "error: invalid args `text` for command `write_clipboard_text`: command "
            "write_clipboard_text missing required key text");
}

TEST_F(ClipboardCommands, TextReadingFaultsHaveTheirTexts) {
  clipboard.formats = {{"image/png", "x"}};
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"),
            "error: The clipboard contents were not available in the requested format or the clipboard is empty.");
  clipboard.formats = {{"text/plain;charset=utf-8", std::string("cut\0here", 8)}};
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"), "ok: \"cut\"");
  clipboard.formats = {{"text/plain;charset=utf-8", "bad\xff"}};
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"),
            "error: The image or the text that was about the be transferred to/from the clipboard could not be "
            "converted to the appropriate format.");
  clipboard.failing = true;
  EXPECT_EQ(fixture.call("write_clipboard_text", R"({"text":"x"})"),
            "error: Unknown error while interacting with the clipboard: Could not place the specified text to the "
            "clipboard");
}

// An owner that does not answer in time holds the clipboard: the text read answers the
// occupied error, the image read null, whatever the clipboard holds.
TEST_F(ClipboardCommands, AnOwnerThatDoesNotAnswerHoldsTheClipboard) {
  RgbaImage pixel{1, 1, std::string("\x10\x20\x30\x40", 4)};
  clipboard.formats = {{"text/plain;charset=utf-8", "text"}, {"image/png", *encode_png_rgba(pixel)}};
  clipboard.silent = true;
  EXPECT_EQ(fixture.call("read_clipboard_text", "{}"),
            "error: The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(fixture.call("read_clipboard_image", "{}"), "ok: null");
}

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
  std::string info(40, '\0');
  info[0] = 40;
  info[4] = 1;
  info[8] = 1;
  info[12] = 1;
  info[14] = 24;
  bmp += info + std::string("\x30\x20\x10\0", 4);
  clipboard.formats = {{"image/bmp", bmp}};
  EXPECT_EQ(decode_data_url(fixture.call("read_clipboard_image", "{}")).pixels, std::string("\x10\x20\x30\xff", 4));

  // A damaged PNG is no image, and the bitmap beside it is not tried.
  clipboard.formats = {{"image/png", "\x89PNG\r\n\x1a\ngarbage"}, {"image/bmp", bmp}};
  EXPECT_EQ(fixture.call("read_clipboard_image", "{}"), "ok: null");
  clipboard.formats = {{"text/plain;charset=utf-8", "just text"}};
  EXPECT_EQ(fixture.call("read_clipboard_image", "{}"), "ok: null");
}

// After the UI loop's end the clipboard's work is dropped, and the read answers no image
// instead of waiting for work that never runs.
TEST_F(ClipboardCommands, AnImageAskedForAfterTheUiLoopEndedIsNone) {
  RgbaImage pixel{1, 1, std::string("\x10\x20\x30\x40", 4)};
  clipboard.formats = {{"image/png", *encode_png_rgba(pixel)}};
  fixture.shell.end_ui_loop();
  EXPECT_EQ(fixture.call_off_ui("read_clipboard_image", Body(*json::read_value("{}"))), "ok: null");
  EXPECT_EQ(fixture.call_off_ui("read_clipboard_text", Body(*json::read_value("{}"))),
            "error: The native clipboard is not accessible due to being held by another party.");
}

}  // namespace
}  // namespace torvane
