// Document images keep their http://tvasset.localhost/ URLs: the web-process extension turns them
// into the tvasset scheme before they are sent, and the shell hands them to the asset handler.
// (Pages reach assets through images only: the content-security policy has no connect source
// for them.)
#include "platform/shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <vector>

#include "util/json.h"
#include "util/rgba_image.h"

namespace torvane {
namespace {

constexpr char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body><script src="assets.js"></script></body></html>)";

// The loads run one after the other, so abc.png is asked for before missing.png. A failed image
// resolves with "error" instead of rejecting, which lets the second result be reported like the
// first; the catch reports whatever else is thrown, under an error key.
constexpr char kScript[] = R"JS((async () => {
  const r = {};
  const load = (url) => new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image.naturalWidth);
    image.onerror = () => resolve("error");
    image.src = url;
  });
  r.width = await load("http://tvasset.localhost/abc.png?cache=1");
  r.missing = await load("http://tvasset.localhost/missing.png");
  await window.__TORVANE__.invoke("report", r);
})().catch((e) => window.__TORVANE__.invoke("report", {error: String(e)})))JS";

TEST(TvassetScheme, DocumentImageUrlsReachTheAssetHandler) {
  GtkShellOptions options;
  options.title = "Torvane asset test";
  options.files = std::map<std::string, std::string>{{"/index.html", kPage}, {"/assets.js", kScript}};
  auto created = GtkShell::create(options);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;

  // Guards the list, which the asset handler fills and the checks after the run read.
  std::mutex mutex;
  std::vector<std::string> requests;
  // Three pixels by one, at four bytes each, make the 12 bytes. The page reports the width 3 only
  // if the image was decoded.
  const std::string png = *encode_png_rgba(RgbaImage{3, 1, std::string(12, '\x7f')});
  shell.set_asset_handler([&](SchemeRequest request, SchemeResponder respond) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request.method + " " + request.uri);
    }
    if (request.uri.find("abc.png") != std::string::npos) {
      respond(SchemeResponse{200, {{"Content-Type", "image/png"}}, png});
    } else {
      respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "Not Found"});
    }
  });
  std::optional<json::Value> report;
  // The page is answered before the exit is asked for; any other command name is left untaken.
  shell.set_invoke_handler([&](Invocation call) {
    if (call.name != "report") return false;
    report = std::get<json::Value>(call.body);
    call.responder.send(Reply::null());
    shell.request_exit(0);
    return true;
  });
  // If no report comes within 90 seconds the run ends with 3, so the check on run() fails instead
  // of the test hanging.
  g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);

  EXPECT_EQ(shell.run(), 0);
  // Stops here without a report, since the lines below read through it.
  ASSERT_TRUE(report);
  ASSERT_FALSE(report->contains("error")) << (*report)["error"].dump();
  EXPECT_EQ((*report)["width"], 3);
  EXPECT_EQ((*report)["missing"], "error");
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 2u) << ::testing::PrintToString(requests);
  // A search with rfind from position 0 matches only a prefix, so the ?cache=1 query may follow
  // the name.
  EXPECT_EQ(requests[0].rfind("GET tvasset://localhost/abc.png", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind("GET tvasset://localhost/missing.png", 0), 0u) << requests[1];
}

}  // namespace
}  // namespace torvane
