// A refused move on a file system without RENAME_NOREPLACE or hard links (FAT and exFAT, under
// FUSE or where the kernel's driver refuses the flag) takes back the trash folders it made;
// shown on any machine by refusing those calls to the test's thread.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include "core/home_folder.h"
#include "platform/trash/trash.h"
#include "support/refused_calls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// The entry's info file cannot be made (its name would pass the longest name allowed): the move
// is refused, the entry stays, and of the trash only what was there before is left.
TEST(TrashWithoutLinks, ARefusedMoveTakesBackTheTrashFoldersItMade) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // folders below the data folder, outermost first
  };
  const Case cases[] = {
      {"no trash yet", {}},
      {"an empty trash folder", {"Trash"}},
      {"a whole trash", {"Trash", "Trash/files", "Trash/info", "Trash/files/kept"}},
  };
  const std::string long_name(250, 'n');
  for (const auto& c : cases) {
    TempDir scratch;
    const fs::path data = scratch / "data";
    ScopedEnv xdg("XDG_DATA_HOME", data.string());
    fs::create_directories(data);
    for (const auto& folder : c.before) fs::create_directories(data / folder);
    const fs::path root = scratch / "root";
    fs::create_directories(root);
    write_file(root / long_name, "kept");

    const int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (bool links : {true, false}) {
      Result<void> trashed;
      auto body = [&] { trashed = move_to_trash_at(folder, long_name, HomeFolder::from_environment().data_home()); };
      if (links) {
        body();
      } else {
        ASSERT_TRUE(with_refused_calls(kNoLinksNoReplace, body));
      }
      EXPECT_FALSE(trashed) << c.name;
      EXPECT_EQ(read_file(root / long_name), "kept") << c.name;
      std::vector<std::string> left;
      for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        left.push_back(fs::relative(it->path(), data).string());
      }
      std::sort(left.begin(), left.end());
      std::vector<std::string> before = c.before;
      std::sort(before.begin(), before.end());
      EXPECT_EQ(left, before) << c.name << (links ? "" : " without links");
    }
    ::close(folder);
  }
}

}  // namespace
}  // namespace torvane::testing
