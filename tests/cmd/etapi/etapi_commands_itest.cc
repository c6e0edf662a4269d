// The control commands end to end through the headless driver.
#include <gtest/gtest.h>

#include <string>

#include "lib/http/http_client.h"
#include "support/driver.h"

namespace torvane {
namespace {

// Sends one driver process a script of JSON commands and compares its answers line by line, so
// each result depends on the commands before it.
TEST(EtapiCommands, StartStatusStopVersions) {
  testing::TempDir data;
  const std::string port = std::to_string(testing::free_port());
  // The port is spliced in as a bare number, not a string. etapi_enabled stays false, and the
  // explicit start below still succeeds.
  const std::string settings =
      R"({"cmd":"save_settings","args":{"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_host":"127.0.0.1","etapi_port":)" +
      port + R"(,"etapi_token":"tok-1"}}})";
  auto run = testing::run_driver(
      {
          R"({"cmd":"etapi_stop"})",
          R"({"cmd":"etapi_status"})",
          settings,
          R"({"cmd":"etapi_start"})",
          R"({"cmd":"etapi_status"})",
          R"({"cmd":"etapi_start"})",
          R"({"cmd":"etapi_stop"})",
          R"({"cmd":"etapi_status"})",
          R"({"cmd":"etapi_versions"})",
      },
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.exit_code, 0);
  // One answer for each command, in order. Stopping before any start is no error, while a second
  // start is refused and leaves the first server running, so the stop after it turns the status
  // back to false.
  const std::vector<std::string> expected = {
      R"({"ok":null})",  R"({"ok":false})",
      R"({"ok":null})",  R"({"ok":null})",
      R"({"ok":true})",  R"({"error":"ETAPI server is already running"})",
      R"({"ok":null})",  R"({"ok":false})",
      R"({"ok":{"api_version":"3","app_version":"0.9.1"}})",
  };
  EXPECT_EQ(run.lines, expected);
}

}  // namespace
}  // namespace torvane
