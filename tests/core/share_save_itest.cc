// Saving where the file system refuses to rename or remove an open file, as an SMB client does
// (a stand-in FUSE file system): the document and the data files save again and again, keep
// what was last saved, and no temp file is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/busy_mount.h"
#include "support/driver.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(ShareSave, DocumentsAndDataFilesSaveAgainAndAgainWithNoTempLeft) {
  BusyMount share;
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  const fs::path folder = share.path() / "docs";
  fs::create_directories(folder);
  write_file(folder / "doc.md", "old");

  std::vector<std::string> input;
  constexpr int kSaves = 13;
  for (int i = 0; i < kSaves; ++i) {
    // A path outside the home folder is allowed one file at a time.
    input.push_back(R"({"dialog":"Allow"})");
    input.push_back(R"({"cmd":"write_file","args":{"path":")" + (folder / "doc.md").string() + R"(","content":"save )" +
                    std::to_string(i) + R"("}})");
    input.push_back(R"({"cmd":"save_settings","args":{"settings":{"font_family":"F)" + std::to_string(i) +
                    R"(","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}}})");
    input.push_back(R"({"cmd":"file_notes_save","args":{"path":"/w/a.md","notes":{"threads":[{"id":"t)" +
                    std::to_string(i) + R"(","from":1,"to":2}]}}})");
  }
  input.push_back(R"({"cmd":"get_settings","args":{}})");
  input.push_back(R"({"cmd":"file_notes_load","args":{"path":"/w/a.md"}})");
  const auto run = run_driver(input, {{"APPDATA", (share.path() / "appdata").string()}, {"TORVANE_NO_KEYRING", "1"}});
  std::vector<std::string> replies;
  for (const auto& line : run.lines) {
    if (line.starts_with("{\"ok\"") || line.starts_with("{\"error\"")) replies.push_back(line);
  }
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(3 * kSaves + 2)) << ::testing::PrintToString(run.lines);
  for (int i = 0; i < 3 * kSaves; ++i) EXPECT_EQ(replies[i], "{\"ok\":null}") << i;
  EXPECT_EQ(read_file(folder / "doc.md"), "save 12");
  EXPECT_NE(replies[3 * kSaves].find(R"("font_family":"F12")"), std::string::npos) << replies[3 * kSaves];
  EXPECT_NE(replies[3 * kSaves + 1].find(R"("id":"t12")"), std::string::npos) << replies[3 * kSaves + 1];

  // Nothing but what was saved: no temp file in any folder.
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(share.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) left.push_back(it->path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace torvane::testing
