#include "cmd/folder/entry_changes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/folder/linked_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "support/folder_names.h"
#include "support/refused_calls.h"
#include "util/io_faults.h"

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

// The file systems a create meets: one with anonymous files, one without (FUSE, SMB), and one
// with no anonymous file, no RENAME_NOREPLACE and no second name (FAT, exFAT).
// Where nothing renames without replacing, the new name is claimed as an empty file for the
// moment of the rename over it: the one state that shows the name empty, never part-written.
struct CreateFileSystem {
  const char* name;
  std::vector<Refusal> refused;
  int claim_states;
};
const CreateFileSystem kCreateFileSystems[] = {
    {"anonymous files", {}, 0},
    {"no anonymous files", kNoAnonymousFiles, 0},
    {"FAT-like", kNoLinksNoReplace, 1},
};

bool run_on(const CreateFileSystem& file_system, const std::function<void()>& body) {
  if (file_system.refused.empty()) {
    body();
    return true;
  }
  return with_refused_calls(file_system.refused, body);
}

// Every step of a create through the durable steps is a point where a crash may stop it. At
// each the new name is absent or holds the whole content (on FAT, for the moment of the
// rename, its empty claim): as the running system shows it (a killed process), and as the disk
// may after a power cut, where a name can only hold bytes that were synced before it showed.
TEST_F(EntryChanges, EveryCrashStateOfACreateShowsTheNameAbsentOrWhole) {
  const std::string content(300'000, 'c');
  for (const auto& file_system : kCreateFileSystems) {
    const fs::path made = root() / (std::string(file_system.name) + ".md");
    std::vector<IoMarkSeen> seen;
    std::vector<std::string> faults;
    int states = 0;
    int claims = 0;
    auto look = [&](const IoMarkSeen& mark) {
      seen.push_back(mark);
      ++states;
      struct stat info{};
      if (::lstat(made.c_str(), &info) != 0) return;
      const std::string there = read_file(made);
      if (there.empty() && claims < file_system.claim_states) {
        ++claims;
        return;
      }
      if (there != content) faults.push_back("after mark " + std::to_string(states) + ": " + std::to_string(there.size()) + " bytes");
      const bool synced = std::any_of(seen.begin(), seen.end(), [&](const IoMarkSeen& m) {
        return m.mark == IoMark::FileSynced && m.device == info.st_dev && m.inode == info.st_ino;
      });
      if (!synced) faults.push_back("after mark " + std::to_string(states) + ": named before its bytes were synced");
    };
    std::string reply;
    ASSERT_TRUE(run_on(file_system, [&] {
      record_io_marks(look);
      auto created = folder_create_file(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {},
                                        made.filename().string(), content);
      (void)take_io_marks();
      reply = created ? created->path : created.error().message;
    }));
    EXPECT_EQ(reply, made.string()) << file_system.name;
    EXPECT_GE(states, 4) << file_system.name;
    EXPECT_EQ(claims, file_system.claim_states) << file_system.name;
    EXPECT_EQ(faults, std::vector<std::string>{}) << file_system.name;
    EXPECT_EQ(read_file(made), content) << file_system.name;
  }
  // Nothing but the files made: no temp is left beside them.
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"FAT-like.md", "anonymous files.md", "no anonymous files.md"}));
}

// A create that fails at any step leaves neither the name nor a temp, on each file system, and
// the file takes the mode a plain create would give it.
TEST_F(EntryChanges, ACreateThatFailsAtAnyStepLeavesNothing) {
  struct Step {
    IoStep step;
    std::uint64_t nth;
  };
  const Step steps[] = {{IoStep::Write, 1}, {IoStep::Sync, 1}, {IoStep::FolderSync, 1}};
  for (const auto& file_system : kCreateFileSystems) {
    for (const auto& step : steps) {
      std::string reply;
      ASSERT_TRUE(run_on(file_system, [&] {
        arm_io_fault(step.step, step.nth, EIO);
        auto created = folder_create_file(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {}, "f.md", "text");
        disarm_io_faults();
        reply = created ? created->path : created.error().message;
      }));
      EXPECT_EQ(reply, "Input/output error (os error 5)") << file_system.name << " step " << static_cast<int>(step.step);
      EXPECT_EQ(names_in(root()), std::vector<std::string>{}) << file_system.name << " step " << static_cast<int>(step.step);
    }
    ASSERT_TRUE(run_on(file_system, [&] {
      (void)folder_create_file(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {}, "f.md", "text");
    }));
    struct stat info{};
    ASSERT_EQ(::stat((root() / "f.md").c_str(), &info), 0) << file_system.name;
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << file_system.name;
    EXPECT_EQ(read_file(root() / "f.md"), "text");
    fs::remove(root() / "f.md");
  }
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
