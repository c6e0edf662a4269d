#include "cmd/folder/entry_changes.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/folder/linked_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "support/refused_calls.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

using EntryChanges = LinkedFixture;

std::string path_reply(const fs::path& path) {
  std::string out = "ok: {\"path\":";
  json::append_json_string(out, path.string());
  return out + "}";
}

TEST_F(EntryChanges, CreatesFoldersAndFilesOnlyWhereNothingIs) {
  EXPECT_EQ(call_root("folder_mkdir", {{"parent", names({})}, {"name", "docs"}}), path_reply(root() / "docs"));
  EXPECT_EQ(call_root("folder_create_file", {{"parent", names({"docs"})}, {"name", "a.md"}, {"content", "x\r\n\xC3\xA9"}}),
            path_reply(root() / "docs" / "a.md"));
  EXPECT_EQ(read_file(root() / "docs" / "a.md"), "x\r\n\xC3\xA9");
  EXPECT_EQ(call_root("folder_create_file", {{"parent", names({})}, {"name", "empty"}, {"content", ""}}),
            path_reply(root() / "empty"));
  EXPECT_EQ(fs::file_size(root() / "empty"), 0u);

  fs::create_symlink(outside() / "target", root() / "dangling");
  struct Case {
    const char* command;
    json::Value args;
    std::string reply;
  };
  const Case cases[] = {
      {"folder_create_file", {{"parent", names({"docs"})}, {"name", "a.md"}, {"content", "y"}}, "error: \"a.md\" already exists"},
      {"folder_create_file", {{"parent", names({})}, {"name", "dangling"}, {"content", "y"}}, "error: \"dangling\" already exists"},
      {"folder_mkdir", {{"parent", names({"no", "such"})}, {"name", "x"}}, "error: no/such: No such file or directory (os error 2)"},
      {"folder_mkdir", {{"parent", names({"docs", "a.md"})}, {"name", "x"}}, "error: Not a folder"},
      {"folder_mkdir", {{"parent", names({})}, {"name", ".."}}, "error: Invalid name \"..\": reserved"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_root(c.command, c.args), c.reply) << c.args.dump();
  }
  EXPECT_EQ(read_file(root() / "docs" / "a.md"), "x\r\n\xC3\xA9");
  EXPECT_FALSE(fs::exists(outside() / "target"));
  EXPECT_FALSE(fs::exists(root() / "no"));
}

TEST_F(EntryChanges, RenamesAndMovesInsideTheRoot) {
  fs::create_directories(root() / "a" / "b");
  fs::create_directories(root() / "ab");
  touch(root() / "a" / "f.md", "f");
  touch(root() / "taken", "t");
  fs::create_directory_symlink(root() / "a", root() / "alias");
  struct Case {
    const char* command;
    json::Value args;
    std::string reply;
  };
  const Case cases[] = {
      {"folder_rename", {{"rel", names({"a", "f.md"})}, {"name", "F.md"}}, path_reply(root() / "a" / "F.md")},
      {"folder_rename", {{"rel", names({"a", "F.md"})}, {"name", "F.md"}}, "error: \"F.md\" already exists"},
      {"folder_rename", {{"rel", names({})}, {"name", "x"}}, "error: Can't change the folder root itself here"},
      {"folder_move", {{"rel", names({"a"})}, {"dest", names({"a", "b"})}}, "error: Can't move a folder into itself"},
      {"folder_move", {{"rel", names({"a"})}, {"dest", names({"a"})}}, "error: Can't move a folder into itself"},
      {"folder_move", {{"rel", names({"alias"})}, {"dest", names({"a", "b"})}}, "error: Can't move a folder into itself"},
      {"folder_move", {{"rel", names({"a", "F.md"})}, {"dest", names({"a"})}}, "error: \"F.md\" already exists"},
      {"folder_move", {{"rel", names({"a", "F.md"})}, {"dest", names({"taken"})}}, "error: Destination is not a folder"},
      {"folder_move", {{"rel", names({"a"})}, {"dest", names({"ab"})}}, path_reply(root() / "ab" / "a")},
      {"folder_move", {{"rel", names({"ab", "a", "F.md"})}, {"dest", names({})}}, path_reply(root() / "F.md")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_root(c.command, c.args), c.reply) << c.args.dump();
  }
  EXPECT_EQ(read_file(root() / "F.md"), "f");
  EXPECT_TRUE(fs::is_directory(root() / "ab" / "a" / "b"));
}

TEST_F(EntryChanges, ARenameNeverReplacesWhatAppearedAfterTheCheck) {
  // The checks found the target free; another writer then created it. The same holds on a file
  // system that does not know RENAME_NOREPLACE, where the commands still rename and move.
  for (const bool flag_known : {true, false}) {
    fs::remove_all(root());
    touch(root() / "src", "mine");
    touch(root() / "dst", "theirs");
    fs::create_directories(root() / "empty-dir");
    fs::create_directories(root() / "sub");
    std::string replies;
    auto run = [&] {
      auto reply = [&](const Result<void>& done) { replies += (done ? "ok" : done.error().message) + "\n"; };
      reply(rename_no_replace(*open_checked_entry(writable(root() / "src")), *open_checked_entry(writable(root() / "dst"))));
      reply(rename_no_replace(*open_checked_entry(writable(root() / "src")), *open_checked_entry(writable(root() / "empty-dir"))));
      reply(rename_no_replace(*open_checked_entry(writable(root() / "sub")), *open_checked_entry(writable(root() / "empty-dir"))));
      auto& gate = fixture_.app.access.gate;
      const auto renamed = folder_rename(gate, fixture_.shell, user_path(root().string()), {"src"}, "renamed");
      replies += (renamed ? renamed->path : renamed.error().message) + "\n";
      const auto moved = folder_move(gate, fixture_.shell, user_path(root().string()), {"sub"}, {"empty-dir"});
      replies += (moved ? moved->path : moved.error().message) + "\n";
    };
    ASSERT_TRUE(with_no_replace(flag_known, run));
    EXPECT_EQ(replies, "File exists (os error 17)\nFile exists (os error 17)\nFile exists (os error 17)\n" +
                           (root() / "renamed").string() + "\n" + (root() / "empty-dir" / "sub").string() + "\n")
        << (flag_known ? "flag known" : "flag unknown");
    EXPECT_EQ(read_file(root() / "dst"), "theirs");
    EXPECT_EQ(read_file(root() / "renamed"), "mine");
    EXPECT_TRUE(fs::is_directory(root() / "empty-dir" / "sub"));
  }
}

TEST_F(EntryChanges, AFailedCreateLeavesNothingSoARetryCreates) {
  // A full disk: every write of the body's thread fails.
  const std::vector<Refusal> disk_full = {{SYS_write, 2, 0xFFFFFFFFu, ENOSPC}};
  auto create = [&] {
    auto made = folder_create_file(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {}, "a.md", "text");
    return made ? made->path : made.error().message;
  };
  std::string reply;
  ASSERT_TRUE(with_refused_calls(disk_full, [&] { reply = create(); }));
  EXPECT_EQ(reply, "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "a.md")));
  EXPECT_EQ(create(), (root() / "a.md").string());
  EXPECT_EQ(read_file(root() / "a.md"), "text");
}

TEST_F(EntryChanges, RenamesTheLinkedFolderButNeverAProtectedOne) {
  EXPECT_EQ(call_root("folder_rename_root", {{"name", "renamed"}}), path_reply(home() / "renamed"));
  EXPECT_TRUE(fs::is_directory(home() / "renamed"));
  EXPECT_EQ(call_root("folder_rename_root", {{"name", "again"}}),
            "error: Folder not found: No such file or directory (os error 2)");
  EXPECT_EQ(call_root("folder_rename_root", {{"root", (home() / "renamed").string()}, {"name", "docs"}}),
            "error: \"docs\" already exists");
  EXPECT_EQ(call_root("folder_rename_root", {{"root", home().string()}, {"name", "x"}}),
            "error: Access to " + home().string() + " was denied.");
  EXPECT_TRUE(fs::is_directory(home()));

  // "/" needs a write grant; the refusal comes after it, and an invalid name before any prompt.
  fixture_.shell.queue_dialog_answer("Allow");
  EXPECT_EQ(call_root("folder_rename_root", {{"root", "/"}, {"name", "x"}}), "error: Can't rename a filesystem root");
  const auto shown = fixture_.shell.dialogs().size();
  EXPECT_EQ(call_root("folder_rename_root", {{"root", outside().string()}, {"name", "a/b"}}),
            "error: Invalid name \"a/b\": contains a path separator or control character");
  EXPECT_EQ(fixture_.shell.dialogs().size(), shown);
}

}  // namespace
}  // namespace torvane::testing
