// The home folder through the real driver: the gate's rules for hidden places below the home
// cover the passwd entry's home whatever HOME says, unset or pointing elsewhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/driver.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::run_driver;
using testing::TempDir;

std::string passwd_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(HomeFolderGate, ADotFolderBelowThePasswdHomeIsAskedAboutWhateverHomeSays) {
  const std::string account = passwd_home();
  ASSERT_FALSE(account.empty());
  TempDir root;
  fs::create_directories(root / "elsewhere");
  // Nothing is made there: the gate judges the place before anything is opened.
  const std::string probe = (fs::canonical(account) / ".torvane-probe" / "x.txt").string();
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
  };
  const Case cases[] = {
      {"HOME unset", {"env", "-u", "HOME", "-u", "USERPROFILE"}},
      {"HOME elsewhere", {"env", "-u", "USERPROFILE", "HOME=" + (root / "elsewhere").string()}},
      {"USERPROFILE elsewhere", {"env", "USERPROFILE=" + (root / "elsewhere").string()}},
  };
  for (const Case& c : cases) {
    const auto run = run_driver({R"({"cmd":"read_file","args":{"path":")" + probe + R"("}})"},
                                {{"APPDATA", (root / "appdata").string()}, {"TORVANE_NO_KEYRING", "1"}}, {}, c.wrapper);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.errors;
    ASSERT_EQ(run.lines.size(), 2u) << c.name;
    EXPECT_TRUE(run.lines[0].starts_with(R"({"dialog":{"title":"Allow file access?")")) << c.name << ": " << run.lines[0];
    EXPECT_EQ(run.lines[1], R"({"error":"Access to )" + probe + R"( was denied."})") << c.name;
  }
}

}  // namespace
}  // namespace torvane
