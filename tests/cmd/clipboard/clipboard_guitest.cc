// The clipboard commands against the real GTK clipboard under Xvfb, with xclip as the other
// program: text both ways, and PNG and BMP images from outside coming back as PNG data URLs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "platform/keyring/keyring_fake.h"
#include "app/startup.h"
#include "cmd/clipboard/clipboard_commands.h"
#include "cmd/clipboard/clipboard_fixture.h"
#include "gtk/gtk_shell.h"
#include "lib/image/rgba_image.h"
#include "support/command_output.h"
#include "support/page_report.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

ClipboardImageData image_on_clipboard(GtkShell& shell) {
  return testing::answer_on_ui<ClipboardImageData>(
      shell, [](GtkShell& s, std::function<void(ClipboardImageData)> done) { take_clipboard_image(s, std::move(done)); });
}

// xclip -i leaves a background owner behind; its output goes to /dev/null so it holds no pipe of
// the test runner open. It may not hold the selection yet when it returns: ask until it does
// (testing::eventually).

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
  options.web_data_dir = web_view_data_dir(testing::env_home_folder(), testing::env_data_folder().path());
  options.files = std::map<std::string, std::string>{{"/index.html", "<!doctype html><p>clipboard"}};
  auto created = GtkShell::create(options);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  testing::TempDir dir;
  std::vector<std::string> failures;

  std::thread checks;
  shell.set_ready_handler([&] {
    checks = std::thread([&] {
      auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
      };
      std::system("printf 'from xclip' | xclip -selection clipboard -i >/dev/null 2>&1");
      expect(testing::eventually([&] { return testing::text_on_clipboard(shell) == "from xclip"; }),
             "text set by xclip is read");

      expect(testing::write_text(shell, "from torvane \xc3\xa9"), "the clipboard takes the text");
      expect(testing::eventually([&] { return testing::run_command("timeout 5 xclip -selection clipboard -o").out == "from torvane \xc3\xa9"; }),
             "text set here is read by xclip");
      auto image = clipboard_image_data_url(image_on_clipboard(shell));
      expect(image && !*image, "text on the clipboard is no image");

      for (const char* format : {"png", "bmp"}) {
        const auto file = dir / (std::string("red.") + format);
        std::system(("convert -size 3x2 xc:'rgb(200,10,20)' " + std::string(format) + ":" + file.string()).c_str());
        std::system(("xclip -selection clipboard -t image/" + std::string(format) + " -i " + file.string() +
                     " >/dev/null 2>&1").c_str());
        std::optional<RgbaImage> decoded;
        testing::eventually([&] {
          auto url = clipboard_image_data_url(image_on_clipboard(shell));
          decoded = url ? image_from_url(*url) : std::nullopt;
          return decoded.has_value();
        });
        expect(decoded && decoded->width == 3 && decoded->height == 2, std::string(format) + " image size");
        if (decoded && decoded->pixels.size() == 24) {
          expect(decoded->pixels.substr(0, 4) == std::string("\xc8\x0a\x14\xff", 4), std::string(format) + " pixels");
        }
      }
      shell.request_exit(0);
    });
  });
  EXPECT_EQ(shell.run(), 0);
  checks.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The page reads the clipboard while its owner, xclip, is stopped: the text read answers the
// occupied error and the image read null, each within the bound rather than when the owner
// wakes. Then it starts another read and quits while it waits: the program ends at once.
constexpr char kStoppedOwnerScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const r = {};
  const started = performance.now();
  try { r.text = await api.invoke("read_clipboard_text", {}); } catch (e) { r.text_error = e; }
  try { r.image = await api.invoke("read_clipboard_image", {}); } catch (e) { r.image_error = e; }
  r.ms = performance.now() - started;
  await api.invoke("report", {r});
  api.invoke("read_clipboard_text", {}).catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 50));
  await api.invoke("quit_app", {});
})().catch((e) => window.__TORVANE__.invoke("report", {r: {error: String(e)}})))JS";

struct ReportArgs {
  json::Value value;
  static auto fields() { return std::tuple{arg("r", &ReportArgs::value)}; }
};

// xclip holding "held text" in the foreground, until it is killed.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::filesystem::path& text_file) {
    std::ofstream(text_file) << "held text";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, text_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-quiet"), const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), const_cast<char*>("-i"), nullptr};
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ClipboardOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ClipboardWithAnotherProgram, AStoppedOwnerIsAnsweredWithinTheBoundAndHoldsNoQuit) {
  testing::TempDir dir;
  testing::ScopedEnv appdata("APPDATA", dir.path().string());
  ClipboardOwner owner(dir / "held.txt");
  ASSERT_GT(owner.pid(), 0);
  ASSERT_TRUE(testing::eventually([] { return testing::run_command("timeout 5 xclip -selection clipboard -o").out == "held text"; }))
      << "xclip never took the clipboard";
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);

  auto created = testing::reporting_page_shell("Torvane stopped clipboard owner test", kStoppedOwnerScript);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> reported;
  std::optional<json::Value> report;
  {
    App app(testing::env_data_folder(), testing::env_home_folder(), shell, &shell, &shell, testing::private_credential_store(), LoadedSettings{settings_default(), std::nullopt},
            LoadedSshProfiles{});
    register_commands(app);
    app.dispatcher.replace(command<ReportArgs>("report", CommandMode::UiThread, [&](Core&, ReportArgs args) {
      report = std::move(args.value);
      reported = Clock::now();
    }));
    shell.serve_commands(app.dispatcher);
    g_timeout_add_seconds(150, +[](gpointer data) -> gboolean {
      static_cast<GtkShell*>(data)->request_exit(3);
      return G_SOURCE_REMOVE;
    }, &shell);
    EXPECT_EQ(shell.run(), 0);
    const auto ended = Clock::now();
    ASSERT_TRUE(reported) << "the page never reported";
    // The owner would answer never; GTK itself gives up on it after half a minute per target.
    EXPECT_LT(ended - *reported, std::chrono::seconds(10)) << "the quit waited for the clipboard read";
  }
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->contains("error")) << report->dump();
  EXPECT_EQ((*report)["text_error"], "The native clipboard is not accessible due to being held by another party.")
      << report->dump();
  EXPECT_FALSE(report->contains("text"));
  EXPECT_TRUE(report->contains("image") && (*report)["image"].is_null()) << report->dump();
  // Both reads together, against the owner's never: a hang shows as the whole wait.
  EXPECT_LT((*report)["ms"].get<double>(), 10'000.0);
}

}  // namespace
}  // namespace torvane
