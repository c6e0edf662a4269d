/*
 * Drives permanent deletion of loose files, from the paths given to the confirmation dialog, the
 * files removed and the reply. A test builds a small tree, queues the dialog's answer before the
 * call, then compares the full JSON reply, the recorded dialog and what is left on disk. Paths
 * that cannot be deleted are reported one by one beside those that can, and a parent folder goes
 * too when the batch leaves it empty, with HOME as an exception.
 */
#include "cmd/files/delete_files.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "cmd/folder/linked_fixture.h"
#include "support/refused_calls.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// Builds the request and the expected reply as text. Replies are compared as whole strings, so the
// order of keys and of list items counts.
class LooseDelete : public LinkedFixture {
 protected:
  std::string call_paths(const std::vector<std::string>& paths) {
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.push_back(p);
    return fixture_.call("delete_files", Body(json::Value{{"paths", list}}));
  }
  static std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + quoted(items[i]);
    return out + "]";
  }
  // With one deleted file /a and nothing else this gives ok:
  // {"cancelled":false,"deleted":["/a"],"failed":[],"errors":[],"deletedDirs":[]}.
  static std::string result(bool cancelled, const std::vector<std::string>& deleted,
                            const std::vector<std::string>& failed, const std::vector<std::string>& errors,
                            const std::vector<std::string>& dirs) {
    return std::string("ok: {\"cancelled\":") + (cancelled ? "true" : "false") + ",\"deleted\":" + list(deleted) +
           ",\"failed\":" + list(failed) + ",\"errors\":" + list(errors) + ",\"deletedDirs\":" + list(dirs) + "}";
  }
};

TEST_F(LooseDelete, DeletesAfterOneConfirmationWithTheFoldersLeftEmpty) {
  const fs::path a = root() / "only" / "a.md";
  const fs::path b = root() / "only" / "b.md";
  touch(a, "a");
  touch(b, "b");
  touch(root() / "shared" / "c.md");
  touch(root() / "shared" / "other.md");
  // The extra "./" tells two spellings apart: the reply repeats the path as the caller gave it,
  // while the dialog shows it tidied, as a.string().
  const std::string given_a = root().string() + "/only/./a.md";
  fixture_.shell.queue_dialog_answer("Delete Permanently");
  EXPECT_EQ(call_paths({given_a, b.string(), (root() / "shared" / "c.md").string()}),
            result(false, {given_a, b.string(), (root() / "shared" / "c.md").string()}, {}, {},
                   {(root() / "only").string()}));
  const MessageDialog shown = fixture_.shell.dialogs().back();
  EXPECT_EQ(shown.title, "Delete Permanently?");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Delete Permanently", "Cancel"}));
  EXPECT_EQ(shown.text, "Permanently delete these 3 files?\n\n" + a.string() + "\n" + b.string() + "\n" +
                            (root() / "shared" / "c.md").string() + "\n\nand the folder left empty:\n" +
                            (root() / "only").string() + "\n\nThis can't be undone.");
  EXPECT_FALSE(fs::exists(root() / "only"));
  EXPECT_TRUE(fs::exists(root() / "shared" / "other.md"));
  EXPECT_TRUE(fs::exists(root()));  // only the direct parent goes
}

// A folder that cannot be listed is not known to be left empty: the confirmation does not offer
// it and it stays, though the batch's one file in it goes.
TEST_F(LooseDelete, AFolderThatCannotBeListedIsNotTakenForEmptied) {
  const fs::path a = root() / "only" / "a.md";
  touch(a, "a");
  fixture_.shell.queue_dialog_answer("Delete Permanently");
  std::string answer;
  // Makes the system call that lists folders fail with EIO while the lambda runs, so whether
  // "only" is empty cannot be found out.
  ASSERT_TRUE(with_refused_calls({{SYS_getdents64, 0, 0, EIO}}, [&] {
    auto deleted = delete_files(fixture_.app.access.gate, fixture_.shell, {user_path(a.string())});
    answer = deleted ? reply_json(*deleted) : deleted.error().message;
  })) << "the seccomp filter could not be installed";
  // reply_json gives the JSON without the reply's prefix, so it is added here to match result().
  // If the delete failed, answer holds the error message and the comparison prints it.
  EXPECT_EQ("ok: " + answer, result(false, {a.string()}, {}, {}, {}));
  EXPECT_EQ(fixture_.shell.dialogs().back().text, "Permanently delete this file?\n\n" + a.string() + "\n\nThis can't be undone.");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(root() / "only"));
}

// Both lists stop at ten names. Twelve files give ten lines and "and 2 more"; eleven folders give
// ten lines and no count.
TEST_F(LooseDelete, TheNineLineMessageAndTheLongList) {
  EXPECT_EQ(delete_files_text({"/x/f1", "/x/f2"}, {"/x"}),
            "Permanently delete these 2 files?\n\n/x/f1\n/x/f2\n\nand the folder left empty:\n/x\n\nThis can't be undone.");
  std::vector<std::string> files;
  for (int i = 1; i <= 12; ++i) files.push_back("/d/f" + std::to_string(i));
  std::vector<std::string> folders;
  for (int i = 1; i <= 11; ++i) folders.push_back("/e" + std::to_string(i));
  std::string expected = "Permanently delete these 12 files?\n\n";
  for (int i = 1; i <= 10; ++i) expected += "/d/f" + std::to_string(i) + "\n";
  // The literal is split after the ellipsis bytes because the "a" of "and" is a hex digit and
  // would be read as part of the \xA6 escape.
  expected += "\xE2\x80\xA6" "and 2 more\n\nand the folders left empty:\n";
  for (int i = 1; i <= 10; ++i) expected += "/e" + std::to_string(i) + "\n";
  expected += "\nThis can't be undone.";
  EXPECT_EQ(delete_files_text(files, folders), expected);
  EXPECT_EQ(delete_files_text({"/one"}, {}), "Permanently delete this file?\n\n/one\n\nThis can't be undone.");
  // Each name is shown as the bytes the delete acts on.
  EXPECT_EQ(delete_files_text({"/x/payroll\u202Excl.scr"}, {"/x/\nfake"}),
            "Permanently delete this file?\n\n/x/payroll\\u{202e}xcl.scr\n\nand the folder left empty:\n/x/\\nfake\n\n"
            "This can't be undone.");
}

TEST_F(LooseDelete, RefusalsAreReportedAndADeclineClearsEverything) {
  touch(root() / "f.md");
  fs::create_directories(root() / "dir");
  const std::vector<std::string> bad = {"relative/f", "/", "/x/..", root().string() + "/dir",
                                        (root() / "nowhere" / "f").string(), (root() / "missing.md").string()};
  // Entry i is the message for bad[i], since failed and errors run in parallel.
  const std::vector<std::string> errors = {
      "relative/f: not a file path", "/: not a file path", "/x/..: not a file path", root().string() + "/dir is a folder",
      (root() / "nowhere" / "f").string() + ": No such file or directory (os error 2)",
      (root() / "missing.md").string() + ": No such file or directory (os error 2)"};
  // With nothing left to delete there is no question to ask: the refusals come back at once and
  // cancelled stays false.
  EXPECT_EQ(call_paths(bad), result(false, {}, bad, errors, {}));
  EXPECT_TRUE(fixture_.shell.dialogs().empty());

  std::vector<std::string> mixed = bad;
  // One deletable file is enough to bring up the dialog. Declining it empties every list, the
  // refusals of the bad paths included.
  mixed.push_back((root() / "f.md").string());
  fixture_.shell.queue_dialog_answer("Cancel");
  EXPECT_EQ(call_paths(mixed), result(true, {}, {}, {}, {}));
  EXPECT_TRUE(fs::exists(root() / "f.md"));
  EXPECT_EQ(call_paths({}), result(false, {}, {}, {}, {}));
}

TEST_F(LooseDelete, ATwiceGivenFileFailsTheSecondTimeAndLinksGoAsLinks) {
  touch(root() / "f.md");
  touch(root() / "target" / "keep.md", "k");
  fs::create_directory_symlink(root() / "target", root() / "link");
  const std::string f = (root() / "f.md").string();
  // With a trailing slash, ordinary path lookup would follow the link into target; the delete must
  // still take the link itself.
  const std::string link = (root() / "link").string() + "/";
  fixture_.shell.queue_dialog_answer("Delete Permanently");
  // The duplicate is not merged: the dialog counts three files, the first f goes and the second
  // finds nothing. The folder holding them still has target, so deletedDirs is empty.
  EXPECT_EQ(call_paths({f, link, f}),
            result(false, {f, link}, {f}, {f + ": No such file or directory (os error 2)"}, {}));
  EXPECT_NE(fixture_.shell.dialogs().back().text.find("these 3 files"), std::string::npos);
  EXPECT_EQ(read_file(root() / "target" / "keep.md"), "k");
}

// What goes is the link, so the gate judges the link: a hidden name needs its grant whatever it
// points at, and a link to a file outside the home folder is a plain entry of a folder that
// needs none, so no prompt asks for (or grants) the file it points at.
TEST_F(LooseDelete, TheGateJudgesALinkAsTheLinkNotWhatItPointsAt) {
  touch(root() / "a.md", "a");
  touch(outside() / "far.md", "far");
  fs::create_symlink(root() / "a.md", root() / ".env");
  fs::create_symlink(outside() / "far.md", root() / "far");
  const std::string hidden = (root() / ".env").string();
  const std::string far = (root() / "far").string();

  fixture_.shell.queue_dialog_answer("Deny");
  // A denial is recorded against its own path and does not turn the whole call into an error.
  EXPECT_EQ(call_paths({hidden}), result(false, {}, {hidden}, {"Access to " + hidden + " was denied."}, {}));
  EXPECT_EQ(fixture_.shell.dialogs().back().title, "Allow file access?");
  EXPECT_TRUE(fs::is_symlink(root() / ".env"));

  fixture_.shell.queue_dialog_answer("Delete Permanently");
  EXPECT_EQ(call_paths({far}), result(false, {far}, {}, {}, {}));
  EXPECT_EQ(fixture_.shell.dialogs().back().title, "Delete Permanently?");
  // symlink_status looks at the link's own name, without following it to far.md, which must
  // survive.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "far")));
  EXPECT_EQ(read_file(outside() / "far.md"), "far");
  EXPECT_TRUE(fixture_.app.access.gate.grants().write.empty());
}

TEST_F(LooseDelete, TheHomeFolderIsNeverRemoved) {
  // The batch empties HOME itself, but HOME stays.
  fs::remove_all(docs());
  fs::remove_all(root());
  touch(home() / "last.md");
  fixture_.shell.queue_dialog_answer("Delete Permanently");
  EXPECT_EQ(call_paths({(home() / "last.md").string()}), result(false, {(home() / "last.md").string()}, {}, {}, {}));
  // HOME is neither offered in the dialog nor listed in deletedDirs.
  EXPECT_EQ(fixture_.shell.dialogs().back().text.find("left empty"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home()));
}

TEST_F(LooseDelete, MoreThanAThousandPathsAreRefusedWhole) {
  // The limit counts paths as given, so 1001 copies of one path are too many. At 1000 the call
  // goes ahead and, as x does not exist, each one fails without a dialog.
  std::vector<std::string> many(1001, (root() / "x").string());
  EXPECT_EQ(call_paths(many), "error: Too many files at once (max 1000)");
  many.pop_back();
  const std::string reply = call_paths(many);
  EXPECT_TRUE(reply.starts_with("ok: {\"cancelled\":false,\"deleted\":[],\"failed\":[")) << reply.substr(0, 80);
}

}  // namespace
}  // namespace torvane::testing
