// A save of a user's document killed mid-way (SIGKILL), through the driver process: where the
// file system has anonymous files the bytes being written have no name, so nothing is left
// beside the document; on FAT, which has none, the killed save's temp is left, and the next save
// of that document, by another driver, removes it. The document keeps its old bytes throughout.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/driver.h"
#include "support/fuse_mount.h"
#include "support/temp_dir.h"
#include "support/folder_names.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether `pid` holds a file of `folder` that has no name (an anonymous file, or one removed).
bool holds_unnamed_file_in(pid_t pid, const fs::path& folder) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const auto target = fs::read_symlink(entry.path(), error).native();
    if (!error && target.starts_with(folder.native() + "/") && target.ends_with(" (deleted)")) return true;
  }
  return false;
}

// The temp a save of `name` has made in `folder`, if any.
std::optional<fs::path> temp_of(const fs::path& folder, const std::string& name) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().native().starts_with("." + name + ".tmp-")) return entry.path();
  }
  return std::nullopt;
}

TEST(KilledSave, AKilledSaveWithAnonymousFilesLeavesNothingBesideTheDocument) {
  TempDir scratch;
  const fs::path home = fs::canonical(scratch.path()) / "home";
  const fs::path docs = home / "docs";
  fs::create_directories(docs);
  write_file(docs / "doc.md", "old text");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()}, {"APPDATA", (scratch / "appdata").string()}, {"TORVANE_NO_KEYRING", "1"}};
  bool caught = false;
  // The kill has to land while the bytes are being written: a few tries, each with a large save.
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    DriverSession driver(env);
    driver.send(write_line(docs / "doc.md", std::string(64 << 20, 'x')));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && !caught) {
      caught = holds_unnamed_file_in(driver.pid(), docs);
      if (!caught && driver.output_ended()) break;
    }
    driver.kill();
    if (!caught) write_file(docs / "doc.md", "old text");
  }
  ASSERT_TRUE(caught) << "the save was never seen mid-way";
  EXPECT_EQ(read_file(docs / "doc.md"), "old text");
  EXPECT_EQ(names_in(docs), std::vector<std::string>{"doc.md"});
}

TEST(KilledSave, TheNextSaveRemovesTheTempAKilledSaveLeftOnFat) {
  FatMount fat;
  if (!fat.skip_reason().empty()) GTEST_SKIP() << fat.skip_reason();
  const fs::path folder = fat.path() / "w";
  fs::create_directories(folder);
  write_file(folder / "doc.md", "old text");
  const std::vector<std::pair<std::string, std::string>> env = {{"APPDATA", (fat.outside() / "appdata").string()},
                                                                {"TORVANE_NO_KEYRING", "1"}};
  std::optional<fs::path> left;
  {
    DriverSession driver(env);
    // A path outside the home folder is allowed one file at a time.
    driver.send(R"({"dialog":"Allow"})");
    driver.send(write_line(folder / "doc.md", std::string(20 << 20, 'x')));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !left) left = temp_of(folder, "doc.md");
    driver.kill();
  }
  ASSERT_TRUE(left) << "the save was never seen mid-way";
  ASSERT_TRUE(fs::exists(*left));
  EXPECT_EQ(read_file(folder / "doc.md"), "old text");

  const auto run = run_driver({R"({"dialog":"Allow"})", write_line(folder / "doc.md", "new text")}, env);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "{\"ok\":null}"), run.lines.end())
      << ::testing::PrintToString(run.lines);
  EXPECT_EQ(read_file(folder / "doc.md"), "new text");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"doc.md"});
}

}  // namespace
}  // namespace torvane::testing
