// The headless driver end to end: a real process over a scratch data folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/instance/single_instance.h"
#include "support/bind_mount.h"
#include "support/driver.h"
#include "support/foreign_listener.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using testing::run_driver;
using testing::TempDir;

json::Value line_value(const std::string& line) {
  auto value = json::read_value(line);
  EXPECT_TRUE(value) << line;
  return value ? *value : json::Value();
}

TEST(Driver, SavedSettingsComeBackWithTheirToken) {
  TempDir data;
  auto run = run_driver(
      {
          R"({"cmd":"get_ssh_profiles","args":{}})",
          R"({"cmd":"save_settings","args":{"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":"tok-123"}}})",
          R"({"cmd":"get_settings"})",
          R"({"cmd":"runner_defaults"})",
          R"({"cmd":"pty_ack","args":{"id":"pty-unknown","bytes":5}})",
          R"({"cmd":"No_such"})",
      },
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[0], R"({"ok":[]})");
  EXPECT_EQ(run.lines[1], R"({"ok":null})");
  auto settings = line_value(run.lines[2])["ok"];
  EXPECT_EQ(settings["font_family"], "Inter");
  EXPECT_EQ(settings["font_size"], 15);
  EXPECT_EQ(settings["etapi_token"], "tok-123");
  EXPECT_TRUE(run.lines[2].starts_with(R"({"ok":{"font_family":"Inter","font_size":15,"dark_mode":true,)"));
  EXPECT_EQ(line_value(run.lines[3])["ok"].size(), 12u);
  EXPECT_EQ(run.lines[4], R"({"ok":null})");
  EXPECT_EQ(run.lines[5], R"({"error":"Command No_such not found"})");

  // A new process reads what the first one saved.
  auto again = run_driver({R"({"cmd":"get_settings"})"},
                          {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(again.lines.size(), 1u);
  EXPECT_EQ(line_value(again.lines[0])["ok"]["etapi_token"], "tok-123");
}

// Everything the program writes in its data folder holds the user's private text: each file is
// 0600 and each folder 0700, also where an older version left the folder and a file open.
TEST(Driver, TheDataFoldersFilesArePrivate) {
  TempDir appdata;
  const auto data = appdata.path() / "torvane";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  testing::write_file(data / "session_index.json", "[]");
  ::chmod((data / "session_index.json").c_str(), 0644);
  auto run = run_driver(
      {
          R"({"cmd":"save_settings","args":{"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}}})",
          R"({"cmd":"save_tab","args":{"id":"A","tab":{"title":"A","content":"alpha","file_path":"","is_dirty":true}}})",
          R"({"cmd":"save_session_index","args":{"index":[{"id":"A","title":"A","file_path":""}]}})",
          R"({"cmd":"save_categories","args":{"data":{"categories":[],"assignments":{}}}})",
          R"({"cmd":"file_notes_save","args":{"path":"/w/a.md","notes":{"threads":[{"id":"t","from":1,"to":2}]}}})",
          R"({"cmd":"save_asset","args":{"dataBase64":"R0lGODlhAQABAAAAACw=","mime":"image/gif"}})",
          R"({"cmd":"save_ssh_profiles","args":{"profiles":[]}})",
          R"({"cmd":"trust_record","args":{"content":"# t\n\n```sh {run=inline}\necho hi\n```\n"}})",
      },
      {{"APPDATA", appdata.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.exit_code, 0);
  for (const auto& line : run.lines) EXPECT_FALSE(line.starts_with(R"({"error")")) << line;
  std::vector<std::string> seen;
  for (auto it = std::filesystem::recursive_directory_iterator(data); it != std::filesystem::end(it); ++it) {
    struct stat info{};
    ASSERT_EQ(::lstat(it->path().c_str(), &info), 0);
    seen.push_back(std::filesystem::relative(it->path(), data).string());
    EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << seen.back();
  }
  struct stat top{};
  ASSERT_EQ(::stat(data.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  // Each writer left its file, so the modes above were seen for all of them.
  for (const char* name : {"settings.json", "session_index.json", "tabs/A.json", "categories.json", "file_notes",
                           "assets", "ssh_profiles.json", "trust.json"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
  }
}

// A FIFO never gives an end and /dev/zero never stops: read as data files, either would hold
// start-up for ever. They are refused like unreadable files (the settings fall back to the
// defaults, a broken index is moved aside) and the driver answers.
TEST(Driver, DataFilesThatAreNotRegularFilesDoNotHoldStartUp) {
  TempDir data;
  ASSERT_EQ(::mkfifo((data.path() / "settings.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", data.path() / "session_index.json");
  ASSERT_EQ(::mkfifo((data.path() / "categories.json").c_str(), 0600), 0);
  std::filesystem::create_directories(data.path() / "tabs");
  ASSERT_EQ(::mkfifo((data.path() / "tabs" / "t1.json").c_str(), 0600), 0);
  testing::write_file(data.path() / "in", R"({"cmd":"get_settings"})" "\n"
                      R"({"cmd":"load_session_index"})" "\n"
                      R"({"cmd":"load_categories"})" "\n"
                      R"({"cmd":"load_tab","args":{"id":"t1"}})" "\n");
  const std::string command = "env APPDATA=" + testing::shell_quote(data.path().string()) +
                              " TORVANE_NO_KEYRING=1 timeout 60 " + testing::shell_quote(TORVANE_CMD_PATH) +
                              " < " + testing::shell_quote((data.path() / "in").string()) + " > " +
                              testing::shell_quote((data.path() / "out").string());
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the driver did not finish";
  const std::string out = testing::read_file(data.path() / "out");
  EXPECT_NE(out.find(R"({"ok":{"font_family":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"ok":[]})"), std::string::npos) << out;
}

// Lines far longer than one read, replies of several megabytes, and a last line without its
// newline: every reply comes back whole and byte for byte as the writers make it.
TEST(Driver, LongLinesAndLargeRepliesComeThroughWhole) {
  TempDir data;
  TempDir docs;
  std::string text;
  for (int i = 0; text.size() < 3'000'000; ++i) text += "line " + std::to_string(i) + " \"quoted\" \\ tab\t\x01 \xc3\xa9\n";
  std::string pdf = "%PDF-1.7\n";
  for (int i = 0; pdf.size() < 2'000'000; ++i) pdf += static_cast<char>(static_cast<unsigned>(i) * 7919u % 256u);
  testing::write_file(docs.path() / "doc.pdf", pdf);
  const std::string note = (docs.path() / "note.md").string();
  testing::write_file(note, text);

  std::string input = R"({"cmd":"doc_stats","args":{"content":)";
  json::append_json_string(input, text);
  input += "}}\n";
  input += R"({"cmd":"read_file","args":{"path":)" + json::write_compact(json::Value(note)) + "}}\n";
  input += R"({"cmd":"read_pdf_bytes","args":{"path":)" +
           json::write_compact(json::Value((docs.path() / "doc.pdf").string())) + "}}";  // no newline
  testing::write_file(data.path() / "in", input);
  const std::string command = "env APPDATA=" + testing::shell_quote(data.path().string()) +
                              " TORVANE_NO_KEYRING=1 timeout 60 " + testing::shell_quote(TORVANE_CMD_PATH) +
                              " < " + testing::shell_quote((data.path() / "in").string()) + " > " +
                              testing::shell_quote((data.path() / "out").string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string expected = "{\"ok\":";
  json::append_json_string(expected, text);
  expected += "}\n{\"bytes\":\"" + base64_encode(pdf) + "\"}\n";
  const std::string out = testing::read_file(data.path() / "out");
  const std::size_t first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  // The long line was read whole: every one of its lines was counted.
  EXPECT_EQ(line_value(out.substr(0, first_end))["ok"]["lines"], std::count(text.begin(), text.end(), '\n'));
  EXPECT_TRUE(out.substr(first_end + 1) == expected) << out.size() << " bytes: " << out.substr(0, 300);
}

TEST(Driver, ASecondDriverOnTheSameDataFolderIsRefused) {
  TempDir data;
  const std::vector<std::pair<std::string, std::string>> env{{"APPDATA", data.path().string()},
                                                             {"TORVANE_NO_KEYRING", "1"}};
  testing::DriverSession first(env);
  first.send(R"({"cmd":"get_ssh_profiles"})");
  ASSERT_EQ(first.next_line(), R"({"ok":[]})");  // the first one holds the folder now

  auto second = run_driver({R"({"cmd":"get_settings"})"}, env);
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_TRUE(second.lines.empty());

  TempDir elsewhere;
  auto other_folder = run_driver({R"({"cmd":"get_ssh_profiles"})"},
                                 {{"APPDATA", elsewhere.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  EXPECT_EQ(other_folder.exit_code, 0);
  first.send(R"({"quit":true})");
}

// One data folder reached by another path: through a link, a bind mount, or HOME given through
// a link. The driver on the second path is refused while the first holds the folder, and the
// first's save is what the second path reads once the first has ended.
TEST(Driver, ASecondDriverOnTheSameDataFolderByAnotherPathIsRefused) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Env first;
    Env second;
    std::vector<std::string> wrapper;  // what the second runs under
    std::filesystem::path second_folder;
  };
  TempDir root;
  for (const char* folder : {"app", "home", "bound"}) std::filesystem::create_directory(root / folder);
  std::filesystem::create_directory_symlink(root / "app", root / "app-link");
  std::filesystem::create_directory_symlink(root / "home", root / "home-link");
  const Case cases[] = {
      {"a link", {{"APPDATA", (root / "app").string()}}, {{"APPDATA", (root / "app-link").string()}}, {},
       root / "app-link" / "torvane"},
      {"a bind mount", {{"APPDATA", (root / "app").string()}}, {{"APPDATA", (root / "bound").string()}},
       testing::bind_mount_wrapper(root / "app", root / "bound"), root / "bound" / "torvane"},
      {"HOME through a link", {{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", ""}},
       {{"HOME", (root / "home-link").string()}, {"XDG_DATA_HOME", ""}}, {},
       root / "home-link" / ".local" / "share" / "torvane"},
  };
  const std::string bind_refused = testing::bind_mount_refused();
  auto save = [](const char* font) {
    return std::string(R"({"font_family":")") + font +
           R"(","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""})";
  };
  for (Case c : cases) {
    if (!c.wrapper.empty() && !bind_refused.empty()) continue;
    c.first.emplace_back("TORVANE_NO_KEYRING", "1");
    c.second.emplace_back("TORVANE_NO_KEYRING", "1");
    {
      testing::DriverSession first(c.first);
      first.send(R"({"cmd":"save_settings","args":{"settings":)" + save("First") + "}}");
      ASSERT_EQ(first.next_line(), R"({"ok":null})") << c.name;

      auto second = run_driver({}, c.second, {"save_settings", R"({"settings":)" + save("Second") + "}"}, c.wrapper);
      EXPECT_EQ(second.exit_code, 3) << c.name << ": " << second.errors;
      EXPECT_TRUE(second.lines.empty()) << c.name;
      EXPECT_NE(second.errors.find("torvane-cmd: another Torvane program is using the data folder " +
                                   c.second_folder.string() + "; stop it or point APPDATA elsewhere"),
                std::string::npos)
          << c.name << ": " << second.errors;
      first.send(R"({"quit":true})");
      EXPECT_EQ(first.next_line(), std::nullopt) << c.name;
    }
    // The second path names the first's folder: it reads the first's save, nothing of its own.
    auto after = run_driver({}, c.second, {"get_settings", "{}"}, c.wrapper);
    ASSERT_EQ(after.exit_code, 0) << c.name << ": " << after.errors;
    ASSERT_EQ(after.lines.size(), 1u) << c.name;
    EXPECT_EQ(line_value(after.lines[0])["ok"]["font_family"], "First") << c.name;
  }
  if (!bind_refused.empty()) GTEST_SKIP() << "the bind-mount case: " << bind_refused;
}

// Another user who binds the name of this folder's hand-over socket first holds nothing: the
// driver starts.
TEST(Driver, AnotherUsersSocketUnderTheGuardsNameDoesNotHoldTheDriver) {
  TempDir data;
  ASSERT_EQ(::mkdir((data / "torvane").c_str(), 0700), 0);
  const auto name = SingleInstance::socket_name(data / "torvane");
  ASSERT_TRUE(name) << name.error().message;
  testing::ForeignListener theirs(*name);
  if (!theirs.skip_reason().empty()) GTEST_SKIP() << theirs.skip_reason();
  auto run = run_driver({}, {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}}, {"get_settings", "{}"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 1u) << run.errors;
  EXPECT_TRUE(line_value(run.lines[0]).contains("ok")) << run.lines[0];
}

TEST(Driver, RunsOneCommandFromItsArguments) {
  TempDir data;
  auto run = run_driver({}, {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}},
                        {"pty_ack", R"({"id":"x"})"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0],
            R"({"error":"invalid args `bytes` for command `pty_ack`: command pty_ack missing required key bytes"})");
}

// The runtime folder reaches the driver's children only when it is this user's and no one else
// may write it; otherwise the driver says why, once, and no child sees the variable.
TEST(Driver, ChildrenSeeTheRuntimeFolderOnlyWhenItIsThisUsersAndClosedToWriters) {
  struct Case {
    const char* name;
    uid_t owner;  // kMissing: nothing is there
    mode_t mode;
    std::string said;  // after the folder's path; empty when it is kept
  };
  constexpr uid_t kMissing = static_cast<uid_t>(-1);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t self = ::geteuid();
  const Case cases[] = {
      {"ours-0700", self, 0700, ""},
      {"ours-0755", self, 0755, ""},
      {"ours-0777", self, 0777, " may be written by other users (mode 0777)"},
      {"ours-1777", self, 01777, " may be written by other users (mode 1777)"},
      {"theirs-0777", nobody->pw_uid, 0777, " belongs to another user (uid " + std::to_string(nobody->pw_uid) + ")"},
      {"theirs-0700", nobody->pw_uid, 0700, " belongs to another user (uid " + std::to_string(nobody->pw_uid) + ")"},
      {"missing", kMissing, 0, " cannot be opened: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != self && c.owner != kMissing && self != 0) {
      std::fprintf(stderr, "skipped %s: a folder of another user is made with chown, as root\n", c.name);
      continue;
    }
    TempDir data;
    TempDir base;
    const std::filesystem::path runtime = base / c.name;
    if (c.owner != kMissing) {
      ASSERT_TRUE(std::filesystem::create_directory(runtime));
      ASSERT_EQ(::chown(runtime.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    }
    auto run = run_driver({R"({"cmd":"exec_shell","args":{"cmd":"echo \"${XDG_RUNTIME_DIR-unset}\""}})"},
                          {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"},
                           {"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_EQ(run.exit_code, 0);
    const bool kept = c.said.empty();
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(line_value(run.lines[0]), (json::Value{{"ok", (kept ? runtime.string() : "unset") + "\n\n(exit: 0)"}}));
    EXPECT_EQ(run.errors, kept ? "" : "torvane: XDG_RUNTIME_DIR is left out: " + runtime.string() + c.said + "\n");
    if (c.owner != kMissing) {
      EXPECT_TRUE(std::filesystem::is_empty(runtime));
    }
  }
}

}  // namespace
}  // namespace torvane
