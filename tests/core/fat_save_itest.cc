// Saving a user's file on a FAT file system (a USB stick), through the driver process: FAT keeps
// no permission bits or owners, so carrying them over is refused, which must not fail the save.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "support/driver.h"
#include "support/fuse_mount.h"
#include "support/temp_dir.h"
#include "support/folder_names.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(FatSave, AFileOnFatSavesAgainAndAgainByItsNameALinkAndACaseVariant) {
  FatMount fat;
  if (!fat.skip_reason().empty()) GTEST_SKIP() << fat.skip_reason();
  const fs::path folder = fat.path() / "w";
  fs::create_directories(folder);
  write_file(folder / "over.md", "old text");
  const fs::path link = fat.outside() / "link.md";
  fs::create_symlink(folder / "over.md", link);

  struct Step {
    fs::path path;
    std::string content;
  };
  const Step steps[] = {
      {folder / "over.md", "new text"},
      {folder / "over.md", "newer text"},
      {link, "through the link"},
      {folder / "OVER.MD", "by another case"},
      {folder / "fresh.md", "new file"},
      {folder / "fresh.md", "saved over"},
  };
  // A path outside the home folder is allowed one file at a time.
  std::vector<std::string> input;
  for (const auto& step : steps) {
    input.push_back(R"({"dialog":"Allow"})");
    input.push_back(write_line(step.path, step.content));
  }
  const auto run = run_driver(input, {{"APPDATA", (fat.outside() / "appdata").string()}, {"TORVANE_NO_KEYRING", "1"}});
  std::vector<std::string> replies;
  for (const auto& line : run.lines) {
    if (line.starts_with("{\"ok\"") || line.starts_with("{\"error\"")) replies.push_back(line);
  }
  EXPECT_EQ(replies, std::vector<std::string>(std::size(steps), "{\"ok\":null}")) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(read_file(folder / "over.md"), "by another case");
  EXPECT_EQ(read_file(folder / "fresh.md"), "saved over");
  EXPECT_TRUE(fs::is_symlink(link));
  // One entry per file, in whatever case FAT keeps the name: no temp file left, no second file.
  std::vector<std::string> lowered;
  for (std::string name : names_in(folder)) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    lowered.push_back(name);
  }
  std::sort(lowered.begin(), lowered.end());
  EXPECT_EQ(lowered, (std::vector<std::string>{"fresh.md", "over.md"}));
}

}  // namespace
}  // namespace torvane::testing
