// The trash of a FAT file system (a USB stick), through the driver process: FAT has no hard
// links and its FUSE driver no RENAME_NOREPLACE, and a file still goes to that mount's own
// trash, checked by its info file and by an outside reader of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/trash_listing.h"
#include "support/driver.h"
#include "support/fuse_mount.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> replies_of(const DriverRun& run) {
  std::vector<std::string> replies;
  for (const auto& line : run.lines) {
    if (line.starts_with("{\"ok\"") || line.starts_with("{\"error\"")) replies.push_back(line);
  }
  return replies;
}

// A file goes to the trash of its FAT. The FUSE FAT driver renames no folder over another (and
// loses what a folder holds when it renames one), so a folder there is refused and stays whole;
// a refused move leaves no trash folder behind.
TEST(FatTrash, AFileGoesToTheTrashOfItsFatAndARefusedMoveLeavesNoTrashFolder) {
  FatMount fat;
  if (!fat.skip_reason().empty()) GTEST_SKIP() << fat.skip_reason();
  const fs::path root = fat.path() / "proj";
  fs::create_directories(root / "dir" / "sub");
  write_file(root / "a.txt", "a");
  write_file(root / "dir" / "sub" / "inner.txt", "inner");
  // Its info file's name would pass the longest name FAT allows: the move is refused.
  const std::string long_name(250, 'n');
  write_file(root / long_name, "long");

  const std::vector<std::pair<std::string, std::string>> env = {{"APPDATA", (fat.outside() / "appdata").string()},
                                                                {"TORVANE_NO_KEYRING", "1"}};
  auto trash_line = [&](const std::string& name) {
    return R"({"cmd":"folder_delete","args":{"root":")" + root.string() + R"(","rel":[")" + name +
           R"("],"permanent":false}})";
  };
  const auto refused = replies_of(run_driver({R"({"dialog":"Allow folder"})", trash_line(long_name), trash_line("dir")}, env));
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& reply : refused) EXPECT_TRUE(reply.starts_with("{\"error\":\"Couldn't move to Trash: ")) << reply;
  EXPECT_EQ(read_file(root / long_name), "long");
  EXPECT_EQ(read_file(root / "dir" / "sub" / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(fat.path() / ".Trash-0")) << "a trash made for nothing is left";

  const auto moved = replies_of(run_driver({R"({"dialog":"Allow folder"})", trash_line("a.txt")}, env));
  EXPECT_EQ(moved, (std::vector<std::string>{"{\"ok\":true}"}));
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  const fs::path trash = fat.path() / ".Trash-0";
  EXPECT_EQ(read_file(trash / "files" / "a.txt"), "a");
  // Recorded relative to the top of the FAT it is on.
  const std::string info = read_file(trash / "info" / "a.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=proj/a.txt\nDeletionDate=")) << info;
  const std::string listed = list_trash(trash, fat.path()).value_or("<the trash could not be read>");
  EXPECT_NE(listed.find((root / "a.txt").string()), std::string::npos) << listed;
}

}  // namespace
}  // namespace torvane::testing
