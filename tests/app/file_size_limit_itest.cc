// The file-size limit (RLIMIT_FSIZE) through the real driver: a save past it is that save's
// error ("File too large"), the file keeps its old bytes, no temp is left, and the driver goes
// on serving; the children it starts get the limit's default signal back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/driver.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_driver;
using testing::TempDir;

constexpr std::size_t kLimit = 65536;
const std::string kBig(100'000, 'x');

const std::vector<std::string> kUnderTheLimit = {"prlimit", "--fsize=" + std::to_string(kLimit), "--"};

// What a save left behind: the temps of the atomic write (".NAME.tmp-PID-N") anywhere below.
std::vector<std::string> temps_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

class FileSizeLimit : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"APPDATA", root_.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"HOME", home().string()}};
  }
  fs::path data() const { return root_ / "torvane"; }
  fs::path home() const { return root_ / "home"; }
  TempDir root_;
};

// Each kind of save: made once small without the limit, then past it under the limit. The
// file named keeps what the first save wrote (or stays absent), and the driver answers the
// next line.
TEST_F(FileSizeLimit, EverySavePastTheLimitIsAnErrorAndKeepsTheOldBytes) {
  fs::create_directories(home() / "docs");
  const std::string doc = (home() / "docs" / "doc.md").string();
  const std::string docs = (home() / "docs").string();
  struct Case {
    const char* kind;
    std::string first;  // "" when there is nothing to make first
    std::string past;
    fs::path file;  // what must keep its bytes (absent stays absent)
  };
  const std::vector<Case> cases = {
      {"write_file", R"({"cmd":"write_file","args":{"path":")" + doc + R"(","content":"old"}})",
       R"({"cmd":"write_file","args":{"path":")" + doc + R"(","content":")" + kBig + R"("}})", doc},
      {"save_tab", R"({"cmd":"save_tab","args":{"id":"t1","tab":{"title":"t1","content":"old","file_path":"","is_dirty":true}}})",
       R"({"cmd":"save_tab","args":{"id":"t1","tab":{"title":"t1","content":")" + kBig + R"(","file_path":"","is_dirty":true}}})",
       data() / "tabs" / "t1.json"},
      {"save_session_index", R"({"cmd":"save_session_index","args":{"index":[{"id":"t1","title":"t1","file_path":""}]}})",
       R"({"cmd":"save_session_index","args":{"index":[{"id":"t1","title":")" + kBig + R"(","file_path":""}]}})",
       data() / "session_index.json"},
      {"save_settings",
       R"({"cmd":"save_settings","args":{"settings":{"font_family":"Old","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}}})",
       R"({"cmd":"save_settings","args":{"settings":{"font_family":")" + kBig +
           R"(","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}}})",
       data() / "settings.json"},
      {"file_notes_save", R"({"cmd":"file_notes_save","args":{"path":"/w/a.md","notes":{"threads":[{"id":"t","from":1,"to":2}]}}})",
       R"({"cmd":"file_notes_save","args":{"path":"/w/a.md","notes":{"threads":[{"id":")" + kBig + R"(","from":1,"to":2}]}}})",
       ""},
      {"save_categories", R"({"cmd":"save_categories","args":{"data":{"categories":[],"assignments":{}}}})",
       R"({"cmd":"save_categories","args":{"data":{"categories":[{"id":"c","name":")" + kBig +
           R"(","color":"red"}],"assignments":{}}}})",
       data() / "categories.json"},
      {"save_ssh_profiles", R"({"cmd":"save_ssh_profiles","args":{"profiles":[]}})",
       R"({"cmd":"save_ssh_profiles","args":{"profiles":[{"name":")" + kBig +
           R"(","host":"h","port":22,"user":"u","auth_type":"agent","identity_file":""}]}})",
       data() / "ssh_profiles.json"},
      {"folder_create_file", "",
       R"({"cmd":"folder_create_file","args":{"root":")" + docs + R"(","parent":[],"name":"new.md","content":")" + kBig + R"("}})",
       home() / "docs" / "new.md"},
  };

  std::vector<std::string> first, past;
  for (const Case& c : cases) {
    if (!c.first.empty()) first.push_back(c.first);
    past.push_back(c.past);
  }
  // A bulk save goes on past the tab that does not fit: the small one after it is saved.
  past.push_back(R"({"cmd":"save_tabs_bulk","args":{"tabs":[{"id":"big","tab":{"title":"big","content":")" + kBig +
                 R"(","file_path":"","is_dirty":true}},{"id":"small","tab":{"title":"small","content":"fits","file_path":"","is_dirty":true}}]}})");
  past.push_back(R"({"cmd":"load_tab","args":{"id":"small"}})");

  const auto made = run_driver(first, env());
  ASSERT_EQ(made.exit_code, 0);
  for (const auto& line : made.lines) ASSERT_EQ(line, R"({"ok":null})");
  // Every file as the first run left it.
  std::vector<std::string> held;
  for (const Case& c : cases) held.push_back(c.file.empty() || !fs::exists(c.file) ? "" : read_file(c.file));
  const fs::path notes_folder = data() / "file_notes";
  ASSERT_TRUE(fs::is_directory(notes_folder));
  std::vector<std::string> notes_held;
  for (const auto& entry : fs::directory_iterator(notes_folder)) notes_held.push_back(read_file(entry.path()));

  const auto run = run_driver(past, env(), {}, kUnderTheLimit);
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), past.size()) << run.errors;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(run.lines[i].find("File too large (os error 27)"), std::string::npos) << cases[i].kind << ": " << run.lines[i];
    if (cases[i].file.empty()) continue;
    if (held[i].empty()) {
      EXPECT_FALSE(fs::exists(cases[i].file)) << cases[i].kind;
    } else {
      EXPECT_EQ(read_file(cases[i].file), held[i]) << cases[i].kind;
    }
  }
  std::vector<std::string> notes_now;
  for (const auto& entry : fs::directory_iterator(notes_folder)) notes_now.push_back(read_file(entry.path()));
  EXPECT_EQ(notes_now, notes_held);
  const std::string bulk = run.lines[cases.size()];
  EXPECT_NE(bulk.find("big: File too large (os error 27)"), std::string::npos) << bulk;
  EXPECT_EQ(bulk.find("small:"), std::string::npos) << bulk;
  EXPECT_NE(run.lines[cases.size() + 1].find("fits"), std::string::npos) << run.lines[cases.size() + 1];
  EXPECT_FALSE(fs::exists(data() / "tabs" / "big.json"));
  EXPECT_EQ(temps_below(root_.path()), std::vector<std::string>{});
}

// The programs ignore the limit's signal, their children do not: a run that writes past the
// limit ends by it (128 + 25 from its shell), as it would when started from a terminal.
TEST_F(FileSizeLimit, ARunsChildGetsTheSignalsDefaultBack) {
  const std::string out = (root_ / "out").string();
  const auto run = run_driver(
      {R"({"cmd":"exec_shell","args":{"cmd":"head -c 100000 /dev/zero > )" + out + R"(; echo status $?"}})"},
      env(), {}, kUnderTheLimit);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_NE(run.lines.back().find("status 153"), std::string::npos) << run.lines.back();
}

}  // namespace
}  // namespace torvane
