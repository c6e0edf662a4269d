// A data folder on a file system that keeps one mode for every entry (exFAT, as FAT and NTFS,
// mounted with a umask): chmod changes nothing there, so the folder is judged by the mode it
// keeps. Where that mode lets other users write, start-up refuses the folder before anything is
// written; otherwise every save reads back after a restart. Checked against the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/driver.h"
#include "support/fuse_mount.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSave =
    R"({"settings":{"font_family":"Mine","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":"","accent_color":"#abcdef"}})";

CommandRun run_cmd(const fs::path& appdata, const std::string& name, const std::string& args) {
  return run_command("env APPDATA=" + shell_quote(appdata.string()) + " TORVANE_NO_KEYRING=1 " +
                     shell_quote(TORVANE_CMD_PATH) + " " + name + " " + shell_quote(args) + " 2>&1");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) names.push_back(entry.path().filename());
  return names;
}

TEST(DataFolderOnMounts, AFolderOthersMayWriteIsRefusedAtStartUpAndAnyOtherReadsBackEverySave) {
  struct Case {
    const char* options;
    bool made_before;  // the data folder is there before the first start
    bool refused;
    std::string says;  // on standard error, where start-up goes on
  };
  const Case cases[] = {
      {"umask=0", true, true, ""},
      {"umask=0", false, true, ""},
      {"umask=022", true, false, "is readable by other users (mode 0755) and its file system keeps no other mode"},
      {"umask=077", false, false, ""},
  };
  for (const auto& c : cases) {
    ExfatMount exfat(c.options);
    if (!exfat.skip_reason().empty()) GTEST_SKIP() << exfat.skip_reason();
    const fs::path appdata = exfat.path() / "appdata";
    const fs::path data = appdata / "torvane";
    if (c.made_before) fs::create_directories(data);
    const std::string where = std::string(c.options) + (c.made_before ? ", made before" : ", missing");

    for (int save = 0; save < 2; ++save) {
      const auto saved = run_cmd(appdata, "save_settings", kSave);
      if (c.refused) {
        EXPECT_EQ(saved.status, 101) << where << ": " << saved.out;
        EXPECT_NE(saved.out.find("the data folder " + data.string() + " is open to other users (mode 0777) and its "
                                 "file system keeps no other mode"),
                  std::string::npos)
            << where << ": " << saved.out;
      } else {
        EXPECT_EQ(saved.status, 0) << where << ": " << saved.out;
        EXPECT_NE(saved.out.find("{\"ok\":null}"), std::string::npos) << where << ": " << saved.out;
        if (!c.says.empty()) {
          EXPECT_NE(saved.out.find(c.says), std::string::npos) << where << ": " << saved.out;
        }
      }
      EXPECT_EQ(saved.out.find("it is now 0700"), std::string::npos) << where << ": " << saved.out;
    }
    if (c.refused) {
      // Nothing was written that a read would refuse.
      EXPECT_EQ(names_in(data), std::vector<std::string>{}) << where;
      continue;
    }
    // A restart reads back what was saved, and no copy of the program's own file was set aside.
    const auto read = run_cmd(appdata, "get_settings", "{}");
    EXPECT_NE(read.out.find("\"accent_color\":\"#abcdef\""), std::string::npos) << where << ": " << read.out;
    for (const auto& name : names_in(data)) EXPECT_EQ(name.find(".bad-"), std::string::npos) << where << ": " << name;
  }
}

}  // namespace
}  // namespace torvane::testing
