// The web view loads a stored asset by the URL save_asset gave, through the real scheme handler
// on the blocking pool.
#include <gtest/gtest.h>

#include "cmd/assets/assets.h"
#include "core/runtime.h"
#include "lib/image/rgba_image.h"
#include "support/page_report.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace torvane {
namespace {

TEST(AssetScheme, APageShowsAStoredImage) {
  testing::TempDir root;
  const DataFolder data(root.path());
  const DataFolder assets = assets_folder(data);
  // Width and height differ, so a reported 7 can only be the width. The bytes must be a real PNG,
  // because the web view decodes them.
  const std::string png = *encode_png_rgba(RgbaImage{7, 2, std::string(7 * 2 * 4, '\x40')});
  auto url = save_asset(data, "data:image/png;base64," + base64_encode(png), "image/png");
  ASSERT_TRUE(url) << url.error().message;

  // Both outcomes of a load resolve the promise, so a missing image arrives as the value "error"
  // and does not end the script early. The second name has the form of a stored asset but was not
  // saved. A rejected call is reported under the key "error", so the test gets an answer in that
  // case too.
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

  auto created = testing::reporting_page_shell("Torvane asset test", script);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  Runtime runtime;
  // Set before the loop runs, so the page's first image request already finds it. The lambda holds
  // references to the runtime and the folder, which must outlive the run.
  shell.set_asset_handler([&](SchemeRequest request, SchemeResponder respond) {
    answer_asset_request(runtime, assets, std::move(request), std::move(respond));
  });

  const auto report = testing::run_until_report(shell);
  EXPECT_EQ(report.exit_code, 0);
  ASSERT_TRUE(report.value);
  // Looks for the key, which only the script's catch sets; the value "error" under "missing" does
  // not count.
  ASSERT_FALSE(report.value->contains("error")) << (*report.value)["error"].dump();
  EXPECT_EQ((*report.value)["width"], 7);
  EXPECT_EQ((*report.value)["missing"], "error");
}

}  // namespace
}  // namespace torvane
