/*
 * Checks three start-up and exit decisions by direct calls, without building an App: whether a
 * data folder already holds items, whether an agent token must be made, and whether an exit is
 * held back. The first works on real folders in a temporary directory, the other two on tables
 * whose last field is the expected answer. The tests share no state.
 */
#include "app/startup.h"

#include <climits>
#include <regex>

#include <gtest/gtest.h>

#include "platform/instance/single_instance.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

TEST(ExistingInstall, CountsAnyItemOfTheDataFolder) {
  testing::TempDir dir;
  EXPECT_FALSE(folder_has_items(DataFolder(dir / "missing")).value());
  std::filesystem::create_directory(dir / "empty");
  EXPECT_FALSE(folder_has_items(DataFolder(dir / "empty")).value());
  // The single-instance guard's file is made before start-up looks: it is no install's.
  std::filesystem::create_directory(dir / "guard-only");
  testing::write_file(dir / "guard-only" / SingleInstance::kLockFileName, "");
  EXPECT_FALSE(folder_has_items(DataFolder(dir / "guard-only")).value());
  std::filesystem::create_directory(dir / "with-file");
  testing::write_file(dir / "with-file" / "settings.json", "{}");
  EXPECT_TRUE(folder_has_items(DataFolder(dir / "with-file")).value());
  // An empty subfolder is enough to count; no regular file is needed.
  std::filesystem::create_directories(dir / "with-folder" / "tabs");
  EXPECT_TRUE(folder_has_items(DataFolder(dir / "with-folder")).value());
  // Asking about a missing folder must not create it as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // A folder that cannot be listed says nothing about an install: that is the error.
  testing::write_file(dir / "a-file", "");
  EXPECT_EQ(folder_has_items(DataFolder(dir / "a-file")).error().message, "Not a directory (os error 20)");
}

TEST(AgentToken, IsMadeOnlyWhenEnabledBlankAndReadable) {
  struct Case {
    bool enabled;
    std::string token;
    bool keyring_failed;
    bool needed;
  };
  // Blank covers Unicode spaces too, here a no-break and an ideographic one. In the last row the
  // token is blank but the keyring failed, so blank does not prove that none is stored and no new
  // one is due.
  const Case cases[] = {
      {true, "", false, true},
      {true, "   ", false, true},
      {true, "\t\u00a0\u3000", false, true},
      {true, "kept", false, false},
      {false, "", false, false},
      {true, "", true, false},
  };
  for (const auto& c : cases) {
    Settings settings = settings_default();
    settings.etapi_enabled = c.enabled;
    settings.etapi_token = c.token;
    EXPECT_EQ(token_needed(settings, c.keyring_failed), c.needed) << c.token;
  }
  // 12 + 1 + 3 + 1 + 15 gives 32 lowercase hex digits: a version 4 UUID without its dashes, with
  // the version at digit 13 and the variant at digit 17.
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 64; ++i) {
    std::string token = make_agent_token();
    EXPECT_TRUE(std::regex_match(token, shape)) << token;
  }
}

TEST(ExitDecision, PreventsOnlyWhileTheAgentInterfaceServes) {
  struct Case {
    bool runs;
    bool quitting;
    std::optional<int> code;
    bool prevented;
  };
  // While serving, code 0 is held back just like no code, but INT_MAX passes, and so does an exit
  // once quitting is set.
  const Case cases[] = {
      {true, false, std::nullopt, true},  {true, false, 0, true},
      {true, false, INT_MAX, false},      {true, true, std::nullopt, false},
      {false, false, std::nullopt, false}, {false, false, INT_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_should_be_prevented(c.runs, c.quitting, c.code), c.prevented)
        << c.runs << c.quitting << (c.code ? *c.code : -1);
  }
}

}  // namespace
}  // namespace torvane
