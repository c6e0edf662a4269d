/*
 * Checks two things a command carries for its child: the environment names to remove, and a shared
 * temporary folder. No process is started; the tests look at the command's fields and at the disk.
 */
#include "platform/spawn/process_command.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace torvane {
namespace {

// Letter case does not matter and ETAPI counts inside a name, as in MY_ETAPI_KEY, but TORVANE
// needs its underscore: TORVANEX stays.
TEST(ProcessCommand, ChildEnvironmentRule) {
  const std::vector<std::pair<std::string, bool>> variables{
      {"torvane_trace", true}, {"MY_ETAPI_KEY", true}, {"etapi_token", true},
      {"TORVANE_X", true},     {"TORVANEX", false},    {"PATH", false}};
  for (const auto& [name, removed] : variables) ::setenv(name.c_str(), "1", 1);
  auto removed_names = strip_child_env(ProcessCommand{}).env_remove;
  for (const auto& [name, removed] : variables) {
    // An exact count, so a name listed twice fails as well.
    EXPECT_EQ(std::count(removed_names.begin(), removed_names.end(), name), removed ? 1 : 0) << name;
  }
}

// The folder and what was put in it go with the last holder, not before.
TEST(OwnedFolder, GoesWithItsLastHolder) {
  auto folder = OwnedFolder::create(std::filesystem::temp_directory_path().string() + "/owned-folder-test.");
  ASSERT_TRUE(folder) << folder.error().message;
  const std::filesystem::path path = (*folder)->path();
  std::ofstream(path / "inside") << "x";
  ProcessCommand command{"true", {}, {}, *folder};
  // Empties the pointer inside the result, which leaves the command's copy as the last holder.
  folder->reset();
  EXPECT_TRUE(std::filesystem::exists(path / "inside"));
  command.folder.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace torvane
