// The headless driver end to end: a real process over a scratch data folder.
#include <gtest/gtest.h>

#include "support/driver.h"
#include "util/json.h"

namespace torvane {
namespace {

using testing::run_driver;
using testing::TempDir;

json::Value line_value(const std::string& line) {
  auto value = json::read_value(line);
  EXPECT_TRUE(value) << line;
  return value ? *value : json::Value();
}

TEST(Driver, SavedSettingsComeBackWithTheirToken) {
  TempDir data;
  auto run = run_driver(
      {
          R"({"cmd":"get_ssh_profiles","args":{}})",
          R"({"cmd":"save_settings","args":{"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":"tok-123"}}})",
          R"({"cmd":"get_settings"})",
          R"({"cmd":"runner_defaults"})",
          R"({"cmd":"pty_ack","args":{"id":"pty-unknown","bytes":5}})",
          R"({"cmd":"No_such"})",
      },
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[0], R"({"ok":[]})");
  EXPECT_EQ(run.lines[1], R"({"ok":null})");
  auto settings = line_value(run.lines[2])["ok"];
  EXPECT_EQ(settings["font_family"], "Inter");
  EXPECT_EQ(settings["font_size"], 15);
  EXPECT_EQ(settings["etapi_token"], "tok-123");
  EXPECT_TRUE(run.lines[2].starts_with(R"({"ok":{"font_family":"Inter","font_size":15,"dark_mode":true,)"));
  EXPECT_EQ(line_value(run.lines[3])["ok"].size(), 12u);
  EXPECT_EQ(run.lines[4], R"({"ok":null})");
  EXPECT_EQ(run.lines[5], R"({"error":"Command No_such not found"})");

  // A new process reads what the first one saved.
  auto again = run_driver({R"({"cmd":"get_settings"})"},
                          {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(again.lines.size(), 1u);
  EXPECT_EQ(line_value(again.lines[0])["ok"]["etapi_token"], "tok-123");
}

TEST(Driver, RunsOneCommandFromItsArguments) {
  TempDir data;
  auto run = run_driver({}, {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}},
                        {"pty_ack", R"({"id":"x"})"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0],
            R"({"error":"invalid args `bytes` for command `pty_ack`: command pty_ack missing required key bytes"})");
}

}  // namespace
}  // namespace torvane
