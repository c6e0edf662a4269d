/*
 * Runs folder_delete and folder_entry_info as commands on a scratch tree and compares the reply
 * with what is left on disk. Answers for the dialogs are queued on the recording shell before the
 * call that raises them, and the recorded dialogs then show which prompt came up and with what
 * text. A delete replies true here after the "Delete Permanently" button was chosen; cancelling,
 * closing the dialog or a denied access prompt leaves the entry in place.
 */
#include "cmd/folder/entry_delete.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/folder/linked_fixture.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

using EntryDelete = LinkedFixture;

TEST_F(EntryDelete, ConfirmationNamesTheEntryAndCountsItsTree) {
  fs::create_directories(root() / "empty");
  touch(root() / "one" / "a");
  touch(root() / "three" / "sub" / "a");
  touch(root() / "three" / "b");
  touch(root() / "file.md");
  fs::create_directories(root() / "big");
  // One file past 10,000, where counting stops, so the dialog says "10,000+" and not an exact
  // number.
  for (int i = 0; i < 10'001; ++i) touch(root() / "big" / std::to_string(i));
  // The target holds three items, yet the link is expected as a "file" with no count, because
  // links are not followed.
  fs::create_directory_symlink(root() / "three", root() / "link");
  struct Case {
    const char* name;
    std::string noun;
    std::string count;
    const char* shown = nullptr;  // the name as the dialog shows it; none: as it is
  };
  // U+202E turns the text after it right to left, so this name would read as "invoicepdf" on
  // screen; the dialog must show the character escaped.
  fs::create_directory(root() / "invoice\u202Efdp");
  const Case cases[] = {
      {"invoice\u202Efdp", "folder", " It is empty.", "invoice\\u{202e}fdp"},
      {"empty", "folder", " It is empty."},
      {"one", "folder", " It contains 1 item."},
      {"three", "folder", " It contains 3 items."},
      {"big", "folder", " It contains 10,000+ items."},
      {"file.md", "file", ""},
      {"link", "file", ""},
  };
  for (const auto& c : cases) {
    // Cancelling keeps the entry, which the last check of the loop relies on.
    fixture_.shell.queue_dialog_answer("Cancel");
    EXPECT_EQ(call_root("folder_delete", {{"rel", names({c.name})}, {"permanent", true}}), "ok: false") << c.name;
    const MessageDialog shown = fixture_.shell.dialogs().back();
    EXPECT_EQ(shown.title, "Delete Permanently?");
    EXPECT_EQ(shown.kind, MessageKind::Warning);
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Delete Permanently", "Cancel"}));
    EXPECT_EQ(shown.default_button, std::optional<std::size_t>(0));  // the user asked for the delete
    EXPECT_EQ(shown.text, "Permanently delete this " + c.noun + "?\n\n" + (root() / (c.shown ? c.shown : c.name)).string() +
                              "\n" + c.count + "\nThis can't be undone.");
    // symlink_status looks at the link itself, and the lookup uses the real name, not the escaped
    // one.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / c.name))) << c.name;
  }
}

TEST_F(EntryDelete, ConfirmedDeletionTakesALinkButNotItsTarget) {
  touch(root() / "target" / "keep.md", "k");
  fs::create_directory_symlink(root() / "target", root() / "link");
  fixture_.shell.queue_dialog_answer("Delete Permanently");
  EXPECT_EQ(call_root("folder_delete", {{"rel", names({"link"})}, {"permanent", true}}), "ok: true");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "link")));
  EXPECT_EQ(read_file(root() / "target" / "keep.md"), "k");
  // Each dialog uses up one queued answer, so the second delete needs its own.
  fixture_.shell.queue_dialog_answer("Delete Permanently");
  EXPECT_EQ(call_root("folder_delete", {{"rel", names({"target"})}, {"permanent", true}}), "ok: true");
  EXPECT_FALSE(fs::exists(root() / "target"));
  // Closing the dialog is no confirmation either.
  touch(root() / "kept");
  EXPECT_EQ(call_root("folder_delete", {{"rel", names({"kept"})}, {"permanent", true}}), "ok: false");
  EXPECT_TRUE(fs::exists(root() / "kept"));
}

TEST_F(EntryDelete, EntryInfoDescribesTheRootUnlessItIsProtected) {
  touch(root() / "a" / "b");
  // No names address the root itself; its two items are "a" and "a/b".
  EXPECT_EQ(call_root("folder_entry_info", {{"rel", names({})}}),
            "ok: {\"path\":" + quoted(root().string()) + ",\"isDir\":true,\"items\":2}");
  EXPECT_EQ(call_root("folder_entry_info", {{"root", home().string()}, {"rel", names({})}}),
            "error: Torvane won't delete this folder: it contains your home folder or system files");
  EXPECT_EQ(call_root("folder_delete", {{"root", home().string()}, {"rel", names({})}, {"permanent", true}}),
            "error: Torvane won't delete this folder: it contains your home folder or system files");
  // The refusal comes before any prompt, for the info and the delete alike.
  EXPECT_TRUE(fixture_.shell.dialogs().empty());
}

TEST_F(EntryDelete, TheAccessPromptComesBeforeTheConfirmation) {
  touch(outside() / "f.md");
  fixture_.shell.queue_dialog_answer("Deny");
  EXPECT_EQ(call_root("folder_delete", {{"root", outside().string()}, {"rel", names({"f.md"})}, {"permanent", true}}),
            "error: Access to " + outside().string() + " was denied.");
  // A single dialog shows that the denial ended the command before it could ask for confirmation.
  ASSERT_EQ(fixture_.shell.dialogs().size(), 1u);
  EXPECT_EQ(fixture_.shell.dialogs()[0].title, "Allow file access?");
  EXPECT_TRUE(fs::exists(outside() / "f.md"));
}

}  // namespace
}  // namespace torvane::testing
