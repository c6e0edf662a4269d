// Trees past PATH_MAX and past the descriptor limit: what the folder commands count, find, list
// and delete there agrees with find(1) and rm -rf.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cmd/folder/entry_delete.h"
#include "cmd/folder/folder_browse.h"
#include "cmd/folder/linked_fixture.h"
#include "support/deep_tree.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

using DeepTree = LinkedFixture;

// Just under the usual Linux limit of 255 bytes for one name. Twenty of them with their separators
// make 5,020 bytes, past the PATH_MAX of 4,096, while ten stay below it.
const std::string kLongName(250, 'n');

TEST_F(DeepTree, TheItemCountAgreesWithFindAtAnyDepth) {
  struct Case {
    const char* top;
    std::vector<std::string> chain;
    std::string leaf;
  };
  const Case cases[] = {
      {"five-thousand", repeated("a", 5'000), ""},
      {"twenty-thousand", repeated("a", 20'000), ""},
      {"long-names", repeated(kLongName, 20), "target.md"},
  };
  for (const auto& c : cases) {
    // Declared before the chain is made, so the tree is removed at the end of each round, also
    // when a check fails.
    const RemovedAtEnd cleanup(root() / c.top);
    fs::create_directory(root() / c.top);
    make_chain(root() / c.top, c.chain, c.leaf);
    // The command stops counting at the cap, so the count from find is clamped the same way before
    // the two are compared.
    const std::uint64_t want = std::min<std::uint64_t>(find_count(root() / c.top), kEntryCountCap);
    EXPECT_EQ(call_root("folder_entry_info", {{"rel", names({c.top})}}),
              "ok: {\"path\":" + quoted((root() / c.top).string()) + ",\"isDir\":true,\"items\":" +
                  std::to_string(want) + "}")
        << c.top;
  }
}

TEST_F(DeepTree, FindsAFileTwentyOneLongNamesDeep) {
  const RemovedAtEnd cleanup(root() / kLongName);
  make_chain(root(), repeated(kLongName, 20), "target.md");
  // Shares its ten folders with the longer chain, so one hit lies halfway down and the other at
  // the bottom.
  make_chain(root(), repeated(kLongName, 10), "target-ten.md");
  auto found = find_in_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), "target");
  ASSERT_TRUE(found);
  // The oracle: find(1) prints each hit as a path; its names below the root are what we answer.
  const std::string printed = shell_output("cd " + shell_quote(root().string()) + " && find . -name 'target*'");
  std::vector<std::string> want;
  // Splits at newlines. For the last line find gives npos, which min turns into the end of the
  // text, and the next start then lies past the size and ends the loop.
  for (std::size_t at = 0; at <= printed.size();) {
    const std::size_t end = std::min(printed.find('\n', at), printed.size());
    want.push_back(printed.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> ours;
  for (const auto& hit : found->paths) {
    std::string line = ".";
    // A hit is a list of names below the root; joined behind a dot it has the form that find
    // prints.
    for (const auto& name : hit) line += "/" + name;
    ours.push_back(line);
  }
  // The two walks may meet the entries in a different order, so both lists are sorted first.
  std::sort(want.begin(), want.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, want);
  // Guards the oracle itself: if the shell command printed nothing, the split would give one empty
  // line.
  EXPECT_EQ(want.size(), 2u);
  EXPECT_FALSE(found->truncated);
}

TEST_F(DeepTree, ListsAFolderPastPathMaxAndQuotesAMissingOneInPart) {
  const RemovedAtEnd cleanup(root() / kLongName);
  make_chain(root(), repeated(kLongName, 20), "target.md", "deep");
  json::Value rel = json::Value::array();
  // The folder is given as a list of names, so no single path string has to fit into PATH_MAX.
  for (int i = 0; i < 20; ++i) rel.push_back(kLongName);
  const std::string listed = call_root("list_folder", {{"rel", rel}});
  EXPECT_NE(listed.find("{\"name\":\"target.md\",\"isDir\":false,\"size\":4,"), std::string::npos) << listed.substr(0, 80);
  rel.push_back("missing");
  const std::string missing = call_root("list_folder", {{"rel", rel}});
  EXPECT_TRUE(missing.ends_with("missing: No such file or directory (os error 2)")) << missing.substr(0, 80);
  // The names alone are over 5,000 characters, so the bound proves that the path is shortened,
  // while the check above shows that its end is kept.
  EXPECT_LT(missing.size(), 1'200u);
}

TEST_F(DeepTree, APermanentDeleteRemovesAChainDeeperThanTheDescriptorLimit) {
  struct Case {
    const char* top;
    std::size_t depth;
  };
  const Case cases[] = {{"five-thousand", 5'000}, {"twenty-thousand", 20'000}};
  for (const auto& c : cases) {
    const RemovedAtEnd cleanup(root() / c.top);
    fs::create_directory(root() / c.top);
    make_chain(root() / c.top, repeated("a", c.depth), "leaf.md");
    const std::uint64_t n = find_count(root() / c.top);
    // From the cap on, the dialog shows a rounded figure instead of the exact count.
    const std::string count =
        n >= kEntryCountCap ? " It contains 10,000+ items." : " It contains " + std::to_string(n) + " items.";
    // Queued before the call, since the command asks for confirmation while it runs.
    fixture_.shell.queue_dialog_answer("Delete Permanently");
    EXPECT_EQ(call_root("folder_delete", {{"rel", names({c.top})}, {"permanent", true}}), "ok: true") << c.top;
    EXPECT_NE(fixture_.shell.dialogs().back().text.find("\n" + count + "\n"), std::string::npos) << c.top;
    // symlink_status does not follow links, so even a dangling link left under this name would
    // fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / c.top))) << c.top;
  }
}

TEST_F(DeepTree, ACommandGivenAPathPastPathMaxAnswersAtOnce) {
  const RemovedAtEnd cleanup(root() / "a");
  make_chain(root(), repeated("a", 5'000), "leaf.md", "leaf");
  // The file does exist on disk, so the error comes from the length of the path, over 10,000
  // characters, and not from a missing file.
  std::string leaf = root().string();
  for (int i = 0; i < 5'000; ++i) leaf += "/a";
  leaf += "/leaf.md";
  for (const char* command : {"canonical_path", "read_text_file", "read_file", "watch_file"}) {
    const std::string answer = call_path(command, leaf);
    EXPECT_EQ(answer, "error: File name too long (os error 36)") << command << ": " << answer.substr(0, 120);
  }
  // The length is refused before the user is asked for access.
  EXPECT_TRUE(fixture_.shell.dialogs().empty());
}

}  // namespace
}  // namespace torvane::testing
