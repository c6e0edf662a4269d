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
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvGuard() {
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
    EXPECT_EQ(app_data_dir().native(), c.expected) << c.expected;
  }
}

TEST(AppDataDir, IsNotCreated) {
  testing::TempDir dir;
  EnvGuard env;
  env.set("APPDATA", dir.path().string());
  EXPECT_EQ(app_data_dir(), dir.path() / "torvane");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "torvane"));
}

TEST(HomeDir, PrefersUserprofileAndCanonicalises) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto real = std::filesystem::canonical(dir / "real");

  EnvGuard env;
  env.set("USERPROFILE", (dir / "link").string());
  env.set("HOME", "/elsewhere");
  EXPECT_EQ(home_dir(), real);

  env.set("USERPROFILE", std::nullopt);
  env.set("HOME", (dir / "link/").string());
  EXPECT_EQ(home_dir(), real);

  env.set("HOME", "/does/not/exist");
  EXPECT_EQ(home_dir(), std::filesystem::path("/does/not/exist"));

  env.set("HOME", std::nullopt);
  EXPECT_EQ(home_dir(), std::nullopt);
}

}  // namespace
}  // namespace torvane
