// The clipboard commands against the real GTK clipboard under Xvfb, with xclip as the other
// program: text both ways, and PNG and BMP images from outside coming back as PNG data URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "cmd/appshell/clipboard_commands.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/rgba_image.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Runs work on the UI thread and blocks the caller until its result is there, which is why the
// captures by reference stay valid. Call it from another thread, since the UI thread would be
// waiting for work it has to run itself. The work must return a value; a void result does not
// compile.
template <class F>
auto on_ui(GtkShell& shell, F work) -> decltype(work()) {
  std::promise<decltype(work())> done;
  auto future = done.get_future();
  shell.post_ui([&] { done.set_value(work()); });
  return future.get();
}

// xclip -i leaves a background owner behind; its output goes to /dev/null so it holds no pipe of
// the test runner open. It may not hold the selection yet when it returns: ask until it does.
template <class F>
bool eventually(F check) {
  // Tries up to 100 times with 50 ms between them, about five seconds plus the time the checks
  // take.
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A missing URL, another prefix, broken base64 and an undecodable PNG all give no image, so a
// caller can simply ask again.
std::optional<RgbaImage> image_from_url(const std::optional<std::string>& url) {
  const std::string prefix = "data:image/png;base64,";
  if (!url || !url->starts_with(prefix)) return std::nullopt;
  auto png = base64_decode(url->substr(prefix.size()));
  if (!png) return std::nullopt;
  return decode_image_rgba(*png);
}

TEST(ClipboardWithAnotherProgram, TextAndImagesCrossTheClipboard) {
  GtkShellOptions options;
  options.title = "Torvane clipboard test";
  options.files = std::map<std::string, std::string>{{"/index.html", "<!doctype html><p>clipboard"}};
  auto created = GtkShell::create(options);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  testing::TempDir dir;
  // Written by the checks thread and read here only after the join, so it needs no lock.
  std::vector<std::string> failures;

  std::thread checks;
  shell.set_ready_handler([&] {
    // The checks need a thread of their own: they block in on_ui, and the UI loop must keep
    // turning to serve both those calls and xclip's requests for the selection.
    checks = std::thread([&] {
      auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
      };
      std::system("printf 'from xclip' | xclip -selection clipboard -i >/dev/null 2>&1");
      expect(eventually([&] {
               auto text = on_ui(shell, [&] { return shell.get_text(); });
               // Three levels are tested in order: the read succeeded, the clipboard holds text,
               // and the text is the expected one.
               return text && *text && **text == "from xclip";
             }),
             "text set by xclip is read");

      on_ui(shell, [&] { return shell.set_text("from torvane \xc3\xa9").has_value(); });
      // The timeout ends an xclip that gets no answer, so that a lost selection fails the check
      // and does not hang the test.
      expect(eventually([&] { return testing::run_command("timeout 5 xclip -selection clipboard -o").out == "from torvane \xc3\xa9"; }),
             "text set here is read by xclip");
      auto image = clipboard_image_data_url(on_ui(shell, [&] { return take_clipboard_image(shell); }));
      // The call must succeed and hold no image; an error would not do.
      expect(image && !*image, "text on the clipboard is no image");

      for (const char* format : {"png", "bmp"}) {
        const auto file = dir / (std::string("red.") + format);
        std::system(("convert -size 3x2 xc:'rgb(200,10,20)' " + std::string(format) + ":" + file.string()).c_str());
        std::system(("xclip -selection clipboard -t image/" + std::string(format) + " -i " + file.string() +
                     " >/dev/null 2>&1").c_str());
        std::optional<RgbaImage> decoded;
        // The outcome is not needed here, because decoded keeps the last try's image or stays
        // empty.
        eventually([&] {
          auto url = clipboard_image_data_url(on_ui(shell, [&] { return take_clipboard_image(shell); }));
          decoded = url ? image_from_url(*url) : std::nullopt;
          return decoded.has_value();
        });
        expect(decoded && decoded->width == 3 && decoded->height == 2, std::string(format) + " image size");
        // Six pixels of 4 bytes make 24. The expected first pixel is 200, 10, 20 in hexadecimal,
        // with full alpha.
        if (decoded && decoded->pixels.size() == 24) {
          expect(decoded->pixels.substr(0, 4) == std::string("\xc8\x0a\x14\xff", 4), std::string(format) + " pixels");
        }
      }
      // Ends the loop that run() is blocked in below; without it the test would not return.
      shell.request_exit(0);
    });
  });
  EXPECT_EQ(shell.run(), 0);
  checks.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace torvane
