/*
 * Tests the checks that stand between a list of names and a change on disk: the rules for names,
 * resolving names below an opened root to a folder, an existing entry or a free place, and then
 * inspecting or deleting what was found. Errors are compared by their full text, because it tells
 * which check refused. Links planted in the tree, with a file outside the root, show whether any
 * step went through a link.
 */
#include "cmd/folder/linked_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/folder/linked_fixture.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// Where a name breaks several rules, the first one gives the reason: "." also ends with a dot but
// is "reserved", and two spaces are "empty" rather than a name ending with a space.
TEST(ValidateEntryName, AppliesTheRulesInOrder) {
  struct Case {
    std::string name;
    std::string reason;  // empty: valid
  };
  const std::string long_ok(255, 'a');
  const std::string long_bad(256, 'a');
  // 127 two-byte characters and one byte: 255 bytes; one more byte fails.
  std::string multi;
  // The limit is in bytes, not characters: 127 times 2 is 254, so adding "x" gives 255 and passes,
  // while "xy" gives 256 and fails with just 129 characters.
  for (int i = 0; i < 127; ++i) multi += "\xC3\xA9";
  // Windows device names match without regard to case and up to the first dot, so "aux.tar.gz" is
  // refused. "COM10", "CONSOLE" and a bare "COM" are no device names, and ".con" has nothing
  // before its dot.
  const Case cases[] = {
      {"", "empty"},
      {"  ", "empty"},
      {"\xE3\x80\x80", "empty"},  // U+3000 is White_Space
      {".", "reserved"},
      {"..", "reserved"},
      {long_ok, ""},
      {long_bad, "too long"},
      {multi + "x", ""},
      {multi + "xy", "too long"},
      {"a/b", "contains a path separator or control character"},
      {"a\\b", "contains a path separator or control character"},
      {"a\tb", "contains a path separator or control character"},
      {"a\xC2\x85" "b", "contains a path separator or control character"},  // U+0085
      {"a\x7F", "contains a path separator or control character"},
      {" lead", ""},
      {"trail ", "ends with a space or dot"},
      {"trail.", "ends with a space or dot"},
      {"con", "reserved on Windows"},
      {"Con.txt", "reserved on Windows"},
      {"aux.tar.gz", "reserved on Windows"},
      {"COM1", "reserved on Windows"},
      {"lpt9.log", "reserved on Windows"},
      {"COM10", ""},
      {"CONSOLE", ""},
      {"COM", ""},
      {".con", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_entry_name(c.name);
    if (c.reason.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      // Stops here on an unexpected success, since the next line reads an error that would not be
      // there.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, "Invalid name \"" + c.name + "\": " + c.reason);
    }
  }
}

// Adds two links below the root: "docs/out" leads to the folder outside, and "dangling" names a
// target that is not created.
class Guards : public LinkedFixture {
 protected:
  Guards() {
    fs::create_directories(root() / "docs");
    touch(outside() / "secret.txt", "s");
    fs::create_directory_symlink(outside(), root() / "docs" / "out");
    fs::create_symlink(root() / "gone", root() / "dangling");
  }
};

// The same names resolve in two ways. As a folder to work in, "docs/out" is followed and refused;
// as an entry to change, it stands for the link itself, which can then be deleted without touching
// its target.
TEST_F(Guards, ALinkOutOfTheRootIsRefusedAsAFolderButKeptAsAnEntry) {
  EXPECT_EQ(resolve_inside_root(h(root()), {"docs", "out"}).error().message, "That path leads outside the folder");
  EXPECT_EQ(resolve_inside_root(h(root()), {"docs", "out", "secret.txt"}).error().message,
            "That path leads outside the folder");
  EXPECT_EQ(resolve_inside_root(h(root()), {"docs", "nope"}).error().message,
            "docs/nope: No such file or directory (os error 2)");
  // On disk "docs/.." would be the root and so inside it; the name rule refuses it all the same.
  EXPECT_EQ(resolve_inside_root(h(root()), {"docs", ".."}).error().message, "Invalid name \"..\": reserved");

  auto link = resolve_existing_entry(h(root()), {"docs", "out"});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path, root() / "docs" / "out");
  // No names mean the root, which this resolver does not accept as an entry.
  EXPECT_EQ(resolve_existing_entry(h(root()), {}).error().message, "Can't change the folder root itself here");
  EXPECT_EQ(resolve_existing_entry(h(root()), {"docs", "missing"}).error().message,
            "docs/missing: No such file or directory (os error 2)");

  ASSERT_TRUE(delete_below(h(root()), {"docs", "out"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "docs" / "out")));
  EXPECT_EQ(read_file(outside() / "secret.txt"), "s");
}

TEST_F(Guards, NewEntriesNeedAFreePlaceInAFolder) {
  // A dangling link still occupies its name, although a check that follows links would find
  // nothing there.
  EXPECT_EQ(resolve_new_entry(h(root()), {}, "dangling").error().message, "\"dangling\" already exists");
  EXPECT_EQ(resolve_new_entry(h(root()), {}, "docs").error().message, "\"docs\" already exists");
  touch(root() / "file.txt");
  EXPECT_EQ(resolve_new_entry(h(root()), {"file.txt"}, "x").error().message, "Not a folder");
  EXPECT_EQ(resolve_new_entry(h(root()), {}, "a/b").error().message,
            "Invalid name \"a/b\": contains a path separator or control character");
  EXPECT_EQ(resolve_new_entry(h(root()), {"docs"}, "new.md")->path, root() / "docs" / "new.md");
}

TEST_F(Guards, InspectCountsTheTreeUpToTenThousandWithoutEnteringLinks) {
  fs::create_directories(root() / "empty");
  fs::create_directories(root() / "three" / "sub");
  touch(root() / "three" / "sub" / "a");
  fs::create_directory_symlink(outside(), root() / "three" / "link");
  EXPECT_EQ(*inspect_below(h(root()), {"empty"}), (EntryInfo{(root() / "empty").string(), true, 0}));
  // The three items are "sub", "sub/a" and "link"; entering the link would add "secret.txt" and
  // make four.
  EXPECT_EQ(*inspect_below(h(root()), {"three"}), (EntryInfo{(root() / "three").string(), true, 3}));
  EXPECT_EQ(*inspect_below(h(root()), {"docs", "out"}), (EntryInfo{(root() / "docs" / "out").string(), false, 0}));

  const fs::path big = root() / "big";
  fs::create_directories(big / "inner");
  // With "inner" itself this makes 9,999 items. The next file brings 10,000, and the one after
  // that would be 10,001 but the result stays at 10,000, which therefore means "at least 10,000".
  for (int i = 0; i < 9'998; ++i) touch(big / "inner" / std::to_string(i));
  EXPECT_EQ(inspect_below(h(root()), {"big"})->items, 9'999u);
  touch(big / "one-more");
  EXPECT_EQ(inspect_below(h(root()), {"big"})->items, 10'000u);
  touch(big / "and-another");
  EXPECT_EQ(inspect_below(h(root()), {"big"})->items, 10'000u);
}

// An empty name list is accepted for inspecting or deleting the root, but not when that root is
// the home folder or "/". The refusal reads the same for both operations.
TEST_F(Guards, TheRootItselfIsAddressedUnlessProtected) {
  EXPECT_EQ(inspect_below(h(root()), {})->path, root().string());
  const std::string refusal = "Torvane won't delete this folder: it contains your home folder or system files";
  EXPECT_EQ(inspect_below(h(home()), {}).error().message, refusal);
  EXPECT_EQ(delete_below(h(home()), {}).error().message, refusal);
  EXPECT_EQ(inspect_below(h("/"), {}).error().message, refusal);
  EXPECT_TRUE(fs::exists(home()));
}

TEST_F(Guards, DeletingAFolderRemovesLinksInsideAsLinks) {
  fs::create_directories(root() / "tree" / "deep" / "deeper");
  touch(root() / "tree" / "deep" / "deeper" / "f");
  // The link sits two levels down, so it is met during the recursive removal and not as the entry
  // that was named.
  fs::create_directory_symlink(outside(), root() / "tree" / "deep" / "to-outside");
  ASSERT_TRUE(delete_below(h(root()), {"tree"}));
  EXPECT_FALSE(fs::exists(root() / "tree"));
  EXPECT_EQ(read_file(outside() / "secret.txt"), "s");
  // Deleting the same tree again reports that it is missing, not success.
  EXPECT_EQ(delete_below(h(root()), {"tree"}).error().message,
            "tree: No such file or directory (os error 2)");
}

TEST_F(Guards, OpenLinkedRootNeedsAnExistingFolder) {
  touch(home() / "plain.txt");
  EXPECT_EQ(call_root("list_folder", {{"root", (home() / "missing").string()}, {"rel", names({})}}),
            "error: Folder not found: No such file or directory (os error 2)");
  EXPECT_EQ(call_root("list_folder", {{"root", (home() / "plain.txt").string()}, {"rel", names({})}}),
            "error: Not a folder");
  // An empty root is no folder, not the current one, and nothing is asked about it.
  const std::string not_found = "error: Folder not found: No such file or directory (os error 2)";
  EXPECT_EQ(call_root("list_folder", {{"root", ""}, {"rel", names({})}}), not_found);
  EXPECT_EQ(call_root("find_in_folder", {{"root", ""}, {"query", "a"}}), not_found);
  EXPECT_EQ(call_root("folder_mkdir", {{"root", ""}, {"parent", names({})}, {"name", "x"}}), not_found);
  EXPECT_EQ(call_root("folder_entry_info", {{"root", ""}, {"rel", names({})}}), not_found);
  EXPECT_EQ(call_root("folder_delete", {{"root", ""}, {"rel", names({"x"})}, {"permanent", false}}), not_found);
  // Covers the calls above as well: a missing folder or a plain file given as root raises no
  // prompt either.
  EXPECT_TRUE(fixture_.shell.dialogs().empty());
}

}  // namespace
}  // namespace torvane::testing
