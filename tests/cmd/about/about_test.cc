/*
 * Checks how the home folder is shortened in a path, the exact shape of the about_info reply, and
 * the error shown when no program can open the browser. The last two go through the application
 * fixture as command calls and compare the reply text.
 */
#include "cmd/about/about.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace torvane {
namespace {

// One path is tried against several home folders. A home that ends in the middle of a name,
// differs in case, is unset or is not valid UTF-8 leaves it unchanged; one equal to the whole path
// leaves just "~".
TEST(ShortenHome, ReplacesOnlyAWholePathPrefix) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* expected;
  };
  const char* path = "/home/anna/.local/share/torvane";
  const Case cases[] = {
      {nullptr, "/home/anna/.local/share/torvane"},
      {"", "/home/anna/.local/share/torvane"},
      {"/home/anna", "~/.local/share/torvane"},
      {"/home/anna/", "~.local/share/torvane"},
      {"/home/ann", "/home/anna/.local/share/torvane"},
      {"/home/Anna", "/home/anna/.local/share/torvane"},
      {"/home/anna/.local/share/torvane", "~"},
      {"bad\xff", "/home/anna/.local/share/torvane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_home(path, c.home), c.expected) << (c.home ? c.home : "unset");
  }
}

TEST(AboutInfo, HasItsMembersInOrder) {
  testing::AppFixture fixture;
  std::string reply = fixture.call("about_info", "{}");
  // regex_match needs the whole reply to fit, so a member added, dropped or moved fails the test.
  const std::regex shape(
      R"(ok: \{"name":"Torvane","version":"0\.9\.1","build_sha":"[0-9a-f]{7}","build_date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)"
      R"("debug":(true|false),"os":"linux","os_name":"Linux","arch":"[a-z0-9_]+","webview":"","gtk":"\d+\.\d+\.\d+",)"
      R"("data_dir":"[^"]*","url":"https://[^"]+","existing_install":(true|false)\})");
  EXPECT_TRUE(std::regex_match(reply, shape)) << reply;
}

TEST(OpenProductPage, ReportsAMissingOpener) {
  testing::AppFixture fixture;
  const char* old_path = std::getenv("PATH");
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  // The opener is looked up while PATH names a folder that does not exist, which yields the
  // system's "No such file" error.
  std::string reply = fixture.call("open_product_page", "{}");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(reply, "error: Couldn't open the browser: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace torvane
