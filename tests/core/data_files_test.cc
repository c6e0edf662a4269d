#include "core/data_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "support/refused_calls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// New folders are owner-only; the data folder and the folders below it that an older version
// left open are tightened when something is next written there, the folders above it not.
TEST(CreateDataFolder, NewAndOpenDataFoldersBecomeOwnerOnly) {
  testing::TempDir scratch;
  const fs::path appdata = scratch / "appdata";
  testing::ScopedEnv env("APPDATA", appdata.string());
  const fs::path data = appdata / "torvane";
  ASSERT_TRUE(create_data_folder(data / "tabs"));
  for (const fs::path& made : {appdata, data, data / "tabs"}) EXPECT_EQ(mode_of(made), 0700u) << made;

  for (const fs::path& open : {appdata, data, data / "tabs"}) ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(data / "other"));
  ASSERT_EQ(::chmod((data / "other").c_str(), 0775), 0);
  ASSERT_TRUE(create_data_folder(data / "tabs"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tabs"), 0700u);
  EXPECT_EQ(mode_of(data / "other"), 0775u);  // not on the way to what was written
  EXPECT_EQ(mode_of(appdata), 0755u);         // the user's own folder

  // Outside the data folder nothing existing changes.
  const fs::path elsewhere = scratch / "elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  ASSERT_TRUE(create_data_folder(elsewhere / "new"));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(elsewhere / "new"), 0700u);
}

TEST(CreateDataFolder, AFileInTheWayIsTheSystemsError) {
  testing::TempDir scratch;
  testing::write_file(scratch / "file", "x");
  auto made = create_data_folder(scratch / "file" / "below");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Not a directory (os error 20)");
}

TEST(SetAsideUnreadableFile, KeepsEveryEarlierFileOnAnyFileSystem) {
  for (const bool flag_known : {true, false}) {
    testing::TempDir scratch;
    const fs::path file = scratch / "session.json";
    std::string replies;
    auto set_aside_three = [&] {
      for (const char* text : {"1", "2", "3"}) {
        testing::write_file(file, text);
        auto aside = set_aside_unreadable_file(file);
        replies += aside ? "ok " : aside.error().message + " ";
      }
    };
    ASSERT_TRUE(testing::with_no_replace(flag_known, set_aside_three));
    EXPECT_EQ(replies, "ok ok ok ");
    std::string kept;
    for (const auto& entry : fs::directory_iterator(scratch.path())) kept += testing::read_file(entry.path());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, "123") << (flag_known ? "flag known" : "flag unknown");
  }
}

// The set-aside copies of `file`, with what each holds.
std::vector<std::pair<std::string, std::string>> set_aside_copies(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(file.filename().string() + ".bad-")) continue;
    copies.emplace_back(name, testing::read_file(entry.path()));
  }
  return copies;
}

// A store replaces only what its reader takes; anything else there keeps every byte, under the
// set-aside name, and the new content is written all the same.
TEST(ReplaceDataFile, SetsAsideWhatTheReaderRefusesAndWritesTheNewContent) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool kept;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"readable", std::string("good"), false},
      {"refused", std::string("good but cut"), true},
  };
  for (const Case& c : cases) {
    testing::TempDir scratch;
    const fs::path file = scratch / "store.json";
    if (c.before) testing::write_file(file, *c.before);
    auto written = replace_data_file(file, "new", [](std::string_view old) { return old == "good"; });
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_EQ(testing::read_file(file), "new") << c.name;
    EXPECT_EQ(mode_of(file), 0600u) << c.name;
    const auto copies = set_aside_copies(file);
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept && c.before) {
      EXPECT_EQ(copies[0].second, *c.before) << c.name;
    }

    auto removed = remove_data_file(file, [](std::string_view old) { return old == "new"; });
    ASSERT_TRUE(removed) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(set_aside_copies(file).size(), copies.size()) << c.name;
  }
}

// A folder where the file belongs is nothing a store wrote: it stays, and the write fails on it.
TEST(ReplaceDataFile, AFolderInThePlaceOfTheFileStays) {
  testing::TempDir scratch;
  const fs::path file = scratch / "store.json";
  fs::create_directory(file);
  testing::write_file(file / "inside", "kept");
  auto written = replace_data_file(file, "new", [](std::string_view) { return false; });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code, EISDIR);
  EXPECT_EQ(testing::read_file(file / "inside"), "kept");
  EXPECT_TRUE(set_aside_copies(file).empty());
}

TEST(RemoveDataFile, SetsAsideWhatTheReaderRefusesInsteadOfRemovingIt) {
  testing::TempDir scratch;
  const fs::path file = scratch / "store.json";
  testing::write_file(file, "damaged");
  ASSERT_TRUE(remove_data_file(file, [](std::string_view old) { return old == "good"; }));
  EXPECT_FALSE(fs::exists(file));
  const auto copies = set_aside_copies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].second, "damaged");
  EXPECT_TRUE(remove_data_file(file, [](std::string_view) { return true; }));
}

}  // namespace
}  // namespace torvane
