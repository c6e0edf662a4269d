#include "core/data_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace torvane
