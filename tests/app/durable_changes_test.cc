// Every command that reports a change to a folder's entries or a file's bytes has made it
// durable before its reply: each folder whose entries changed is fsynced after the change, each
// file written is fsynced, and a folder sync that fails is the command's error. The durable
// steps report what they did through the I/O seam, which hears only of the changes made through
// them: a raw call elsewhere is seen by the same table run under strace (durable_trace_itest.cc).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/durable_cases.h"
#include "cmd/folder/linked_fixture.h"
#include "util/error.h"
#include "util/io_faults.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// What was changed and never synced after its change, as "folder 12:345" or "file 12:345".
std::vector<std::string> unsynced(const std::vector<IoMarkSeen>& marks) {
  std::vector<std::string> left;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const IoMarkSeen& change = marks[i];
    IoMark wanted;
    const char* kind;
    if (change.mark == IoMark::FolderChanged) {
      wanted = IoMark::FolderSynced;
      kind = "folder ";
    } else if (change.mark == IoMark::FileWritten) {
      wanted = IoMark::FileSynced;
      kind = "file ";
    } else {
      continue;
    }
    bool synced = false;
    for (std::size_t j = i + 1; j < marks.size() && !synced; ++j) {
      synced = marks[j].mark == wanted && marks[j].device == change.device && marks[j].inode == change.inode;
    }
    if (!synced) left.push_back(kind + std::to_string(change.device) + ":" + std::to_string(change.inode));
  }
  return left;
}

class DurableChanges : public LinkedFixture {
 protected:
  void SetUp() override {
    lay_out_durable_cases(root(), docs(), [](const fs::path& path, const std::string& bytes) { touch(path, bytes); });
    // The home trash in place, so that a failing sync meets the trash's own steps: where the home
    // trash cannot be made, the entry's mount's top trash would be the next in line.
    fs::create_directories(fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files");
    fs::create_directories(fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "info");
  }
  void TearDown() override { disarm_io_faults(); }

  std::string call_recorded(const DurableCase& c, std::vector<IoMarkSeen>& marks) {
    if (c.dialog != nullptr) fixture_.shell.queue_dialog_answer(c.dialog);
    record_io_marks();
    const std::string reply = fixture_.call(c.command, Body(c.args(root())));
    marks = take_io_marks();
    return reply;
  }

  std::vector<DurableCase> cases() const { return durable_cases(docs(), outside()); }
};

TEST_F(DurableChanges, EveryReportedChangeIsSyncedBeforeTheReply) {
  for (const DurableCase& c : cases()) {
    std::vector<IoMarkSeen> marks;
    const std::string reply = call_recorded(c, marks);
    ASSERT_TRUE(reply.starts_with("ok")) << c.label << ": " << reply;
    bool changed = false;
    for (const IoMarkSeen& mark : marks) changed = changed || mark.mark == IoMark::FolderChanged || mark.mark == IoMark::FileWritten;
    EXPECT_TRUE(changed) << c.label << ": no change went through the durable steps";
    EXPECT_EQ(unsynced(marks), std::vector<std::string>{}) << c.label;
  }
  // What the replies said is what the disk holds.
  EXPECT_EQ(read_file(root() / "n.md"), std::string(108, 'x'));
  EXPECT_TRUE(fs::is_directory(root() / "made"));
  EXPECT_FALSE(fs::exists(root() / "r.md"));
  EXPECT_EQ(read_file(root() / "r2.md"), "rename me");
  EXPECT_EQ(read_file(root() / "sub" / "m.md"), "move me");
  EXPECT_FALSE(fs::exists(root() / "t.md"));
  EXPECT_FALSE(fs::exists(root() / "p"));
  EXPECT_FALSE(fs::exists(root() / "loose.md"));
  EXPECT_EQ(read_file(docs() / "doc.md"), "new");
}

// The stores write in the data folder they were handed, which start-up opened: a folder put in
// its path's place while the program runs (the old one renamed away) gets nothing, and the
// renamed folder every change.
TEST_F(DurableChanges, TheStoresKeepWritingInTheFolderTheyWereGiven) {
  const fs::path data = fixture_.app.data_folder.path();
  ASSERT_TRUE(fixture_.app.data_folder.create());  // as start-up opens it
  const fs::path moved = data.parent_path() / "moved";
  fs::rename(data, moved);
  ASSERT_TRUE(fs::create_directory(data));
  for (const DurableCase& c : cases()) {
    if (c.dialog != nullptr) fixture_.shell.queue_dialog_answer(c.dialog);
    const std::string reply = fixture_.call(c.command, Body(c.args(root())));
    ASSERT_TRUE(reply.starts_with("ok")) << c.label << ": " << reply;
  }
  ASSERT_TRUE(fixture_.call("save_asset", R"({"dataBase64":"R0lGODlh","mime":"image/gif"})").starts_with("ok"));
  std::string left_in_new;
  for (const auto& entry : fs::directory_iterator(data)) left_in_new += entry.path().filename().string() + " ";
  EXPECT_EQ(left_in_new, "");
  for (const char* name : {"settings.json", "tabs", "session_index.json", "file_notes", "categories.json", "trust.json",
                           "ssh_profiles.json", "signing_identity.json", "path_grants.json", "assets"}) {
    EXPECT_TRUE(fs::exists(moved / name)) << name;
  }
}

// The trash's info file is on the disk, its name synced into info/, before the entry leaves its
// folder: a crash in between leaves the entry in place, never in the trash without its info.
TEST_F(DurableChanges, TheTrashInfoIsDurableBeforeTheEntryMoves) {
  const DurableCase trash{"trashed", "folder_delete", [](const fs::path& root) {
                            return json::Value{{"root", root.string()}, {"rel", json::Value::array({"t.md"})}, {"permanent", false}};
                          }};
  // The trash's first use: its folders are made by this move.
  const fs::path trash_folder = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  fs::remove_all(trash_folder);
  std::vector<IoMarkSeen> marks;
  ASSERT_EQ(call_recorded(trash, marks), "ok: true");
  auto identity = [](const fs::path& folder) {
    struct stat info{};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
  };
  ASSERT_TRUE(fs::exists(trash_folder / "info" / "t.md.trashinfo"));
  ASSERT_TRUE(fs::exists(trash_folder / "files" / "t.md"));
  auto first = [&](IoMark mark, const fs::path& folder) {
    const auto [device, inode] = identity(folder);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i].mark == mark && marks[i].device == device && marks[i].inode == inode) return i;
    }
    return marks.size();
  };
  const std::size_t info_synced = first(IoMark::FolderSynced, trash_folder / "info");
  const std::size_t entry_left = first(IoMark::FolderChanged, root());
  ASSERT_LT(info_synced, marks.size());
  ASSERT_LT(entry_left, marks.size());
  EXPECT_LT(info_synced, entry_left);
  // The trash's own folders were made durably on its first use.
  EXPECT_LT(first(IoMark::FolderSynced, trash_folder), marks.size());
  EXPECT_EQ(unsynced(marks), std::vector<std::string>{});
}

// A folder sync that fails leaves the change's survival unknown: the command says so, with the
// system's text, instead of success.
TEST_F(DurableChanges, AFailedFolderSyncIsTheCommandsError) {
  for (const DurableCase& c : cases()) {
    if (c.dialog != nullptr) fixture_.shell.queue_dialog_answer(c.dialog);
    arm_io_fault(IoStep::FolderSync, c.reporting_sync, EIO);
    const std::string reply = fixture_.call(c.command, Body(c.args(root())));
    const bool synced_any = io_steps_counted(IoStep::FolderSync) >= c.reporting_sync;
    disarm_io_faults();
    EXPECT_TRUE(synced_any) << c.label;
    // A batch answers each entry's failure in its list; anything else answers an error.
    const bool failed = reply.starts_with("error: ") || reply.find(R"("failed":[")") != std::string::npos;
    EXPECT_TRUE(failed) << c.label << ": " << reply;
    EXPECT_NE(reply.find(os_error_text(EIO)), std::string::npos) << c.label << ": " << reply;
    // The case's change went through or not; the next case starts from what the disk holds, so
    // each is run again without the fault where it still applies.
    (void)fixture_.call(c.command, Body(c.args(root())));
  }
}

}  // namespace
}  // namespace torvane::testing
