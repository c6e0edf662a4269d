// The web view loads a stored asset by the URL save_asset gave, through the real scheme handler
// on the blocking pool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "cmd/assets/assets.h"
#include "core/runtime.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/rgba_image.h"

namespace torvane {
namespace {

// The script is a separate entry of the file map: "assets.js", relative to /index.html, resolves
// to the key "/assets.js".
constexpr char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body><script src="assets.js"></script></body></html>)";

// Stores an image with save_asset(), lets a page load it by the returned URL, and has the page
// send what it saw back through a "report" command, which also ends the main loop.
TEST(AssetScheme, APageShowsAStoredImage) {
  testing::TempDir root;
  const auto dir = root / "assets";
  // Seven by two pixels at four bytes each. The width of 7 is what the page must report, which
  // shows that the image was decoded and not merely fetched.
  const std::string png = *encode_png_rgba(RgbaImage{7, 2, std::string(7 * 2 * 4, '\x40')});
  auto url = save_asset(dir, "data:image/png;base64," + base64_encode(png), "image/png");
  ASSERT_TRUE(url) << url.error().message;

  // load() resolves in both cases, with the width or with "error", so one report can carry the
  // stored image and the missing one. Anything thrown besides is reported under "error".
  const std::string script = R"JS((async () => {
    const load = (url) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image.naturalWidth);
      image.onerror = () => resolve("error");
      image.src = url;
    });
    const r = {width: await load(")JS" + *url + R"JS("), missing: await load("http://tvasset.localhost/)JS" +
                             std::string(64, '0') + R"JS(.png")};
    await window.__TORVANE__.invoke("report", r);
  })().catch((e) => window.__TORVANE__.invoke("report", {error: String(e)})))JS";

  GtkShellOptions options;
  options.title = "Torvane asset test";
  options.files = std::map<std::string, std::string>{{"/index.html", kPage}, {"/assets.js", script}};
  auto created = GtkShell::create(options);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  Runtime runtime;
  shell.set_asset_handler([&](SchemeRequest request, SchemeResponder respond) {
    answer_asset_request(runtime, dir, std::move(request), std::move(respond));
  });
  std::optional<json::Value> report;
  // Declines every command but "report". The body is kept before the exit is requested, so it is
  // there once run() returns.
  shell.set_invoke_handler([&](Invocation call) {
    if (call.name != "report") return false;
    report = std::get<json::Value>(call.body);
    call.responder.send(Reply::null());
    shell.request_exit(0);
    return true;
  });
  // GLib takes a plain function pointer, so the lambda captures nothing and gets the shell through
  // the data argument. Exit code 3 tells a page that never reported from the normal 0.
  g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);

  EXPECT_EQ(shell.run(), 0);
  ASSERT_TRUE(report);
  ASSERT_FALSE(report->contains("error")) << (*report)["error"].dump();
  EXPECT_EQ((*report)["width"], 7);
  EXPECT_EQ((*report)["missing"], "error");
}

}  // namespace
}  // namespace torvane
