/*
 * Pins which folder app_data_dir and HomeFolder choose for given values of APPDATA, XDG_DATA_HOME,
 * USERPROFILE and HOME. The tests set the variables through an EnvGuard and then build a
 * HomeFolder from the environment, in that order. The guard is a local of the loop body, so a
 * table row starts from the process's own environment again.
 */
#include "core/app_paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace torvane {
namespace {

// Sets or unsets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before apply runs, because setenv or unsetenv may invalidate the
    // text getenv points to. An unset variable is kept as nullopt, distinct from one set empty.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvGuard() {
    // Newest first, so a name set twice, from A to B to C, goes back to B and then to A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDataDir, FollowsAppdataThenXdgThenHome) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::string expected;
  };
  // An empty APPDATA still wins and gives the relative path "torvane", while an empty or relative
  // XDG_DATA_HOME gives way to HOME.
  const Case cases[] = {
      {"/srv/appdata", "/xdg", "/home/anna", "/srv/appdata/torvane"},
      {"", "/xdg", "/home/anna", "torvane"},
      {std::nullopt, "/xdg", "/home/anna", "/xdg/torvane"},
      {std::nullopt, "relative/xdg", "/home/anna", "/home/anna/.local/share/torvane"},
      {std::nullopt, "", "/home/anna", "/home/anna/.local/share/torvane"},
      {std::nullopt, std::nullopt, "/home/anna", "/home/anna/.local/share/torvane"},
      {"bad\xff", std::nullopt, "/home/anna", "/home/anna/.local/share/torvane"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(app_data_dir(HomeFolder::from_environment()).native(), c.expected) << c.expected;
  }
}

TEST(AppDataDir, IsNotCreated) {
  testing::TempDir dir;
  EnvGuard env;
  env.set("APPDATA", dir.path().string());
  EXPECT_EQ(app_data_dir(HomeFolder::from_environment()), dir.path() / "torvane");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "torvane"));
}

// The home: USERPROFILE, else HOME, else the passwd entry's, a value set empty or not UTF-8
// counting as unset; the guarded homes add the passwd entry's where it differs.
TEST(HomeFolder, FollowsUserprofileThenHomeThenThePasswdEntry) {
  // Read before the rows change the environment; the last two rows expect this path.
  const std::optional<std::string> account = HomeFolder::from_environment().account().transform([](const auto& home) { return home.string(); });
  ASSERT_TRUE(account) << "the test account has a home in its passwd entry";
  struct Case {
    std::optional<std::string> profile, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/profile", "/home/anna", "/profile"},
      {std::nullopt, "/home/anna", "/home/anna"},
      {"", "/home/anna", "/home/anna"},
      {"bad\xff", "/home/anna", "/home/anna"},
      {std::nullopt, std::nullopt, *account},
      {std::nullopt, "", *account},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("USERPROFILE", c.profile);
    env.set("HOME", c.home);
    const HomeFolder home = HomeFolder::from_environment();
    EXPECT_EQ(home.path(), std::filesystem::path(c.expected)) << c.expected;
    std::vector<std::filesystem::path> guarded{c.expected};
    // One folder is expected, not two, when the chosen home is already the account's.
    if (c.expected != *account) guarded.emplace_back(*account);
    EXPECT_EQ(home.guarded(), guarded) << c.expected;
  }
}

}  // namespace
}  // namespace torvane
