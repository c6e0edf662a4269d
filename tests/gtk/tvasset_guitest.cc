// Document images keep their http://tvasset.localhost/ URLs: the web-process extension turns them
// into the tvasset scheme before they are sent, and the shell hands them to the asset handler.
// (Pages reach assets through images only: the content-security policy has no connect source
// for them.)
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib/image/rgba_image.h"
#include "support/page_report.h"

namespace torvane {
namespace {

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
  auto created = testing::reporting_page_shell("Torvane asset test", kScript);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;

  std::mutex mutex;
  std::vector<std::string> requests;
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
  const auto report = testing::run_until_report(shell);
  EXPECT_EQ(report.exit_code, 0);
  ASSERT_TRUE(report.value);
  ASSERT_FALSE(report.value->contains("error")) << (*report.value)["error"].dump();
  EXPECT_EQ((*report.value)["width"], 3);
  EXPECT_EQ((*report.value)["missing"], "error");
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 2u) << ::testing::PrintToString(requests);
  EXPECT_EQ(requests[0].rfind("GET tvasset://localhost/abc.png", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind("GET tvasset://localhost/missing.png", 0), 0u) << requests[1];
}

}  // namespace
}  // namespace torvane
