/*
 * Checks list_folder and find_in_folder on real directory trees: sorting, flags, size caps,
 * refusals and the clean-up of leftover temp files. Some tests go through the command layer and
 * compare the whole JSON reply, so key order and array order both matter there; others call the
 * functions directly and look at the entries, the paths and the truncated flag. Small helpers
 * build the expected JSON text.
 */
#include "cmd/folder/folder_browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/folder/linked_fixture.h"
#include "support/refused_calls.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

using ListFolder = LinkedFixture;

// Builds one entry in the key order of the reply. The name goes in unescaped, so it must hold no
// quote or backslash.
std::string entry(const std::string& name, bool is_dir, std::uint64_t size, bool dot, bool noise, bool symlink,
                  bool escapes) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{\"name\":\"" + name + "\",\"isDir\":" + b(is_dir) + ",\"size\":" + std::to_string(size) +
         ",\"dot\":" + b(dot) + ",\"noise\":" + b(noise) + ",\"symlink\":" + b(symlink) + ",\"escapes\":" + b(escapes) +
         "}";
}

// Gives the id of a process that has ended and been reaped. Without the waitpid the child would
// stay a zombie, whose id still counts as existing.
pid_t finished_process() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and does not flush the stdio buffers copied from the parent,
  // which would print test output twice.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A listing removes what killed saves left in the folder (a temp of the program's form whose
// writer no longer runs) and does not show it; a running writer's temp and other hidden files
// stay and show.
TEST_F(ListFolder, ADeadWritersTempGoesAndIsNotListed) {
  const std::string dead = std::to_string(finished_process());
  // The parent started this test and still runs, so its id stands for a writer at work.
  const std::string live = std::to_string(::getppid());
  for (const std::string& name : std::vector<std::string>{".a.md.tmp-" + dead + "-1", ".b.md.tmp-" + live + "-2", ".hidden.md", "a.md"}) {
    touch(root() / name, "bytes");
  }
  auto listing = list_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {});
  ASSERT_TRUE(listing);
  std::vector<std::string> shown;
  for (const auto& e : listing->entries) shown.push_back(e.name);
  // Both lists are sorted before comparing, since this test is about which names remain and
  // directory_iterator gives no fixed order.
  std::sort(shown.begin(), shown.end());
  const std::vector<std::string> kept = {".b.md.tmp-" + live + "-2", ".hidden.md", "a.md"};
  EXPECT_EQ(shown, kept);
  // Reading the disk as well tells a removed temp from one that is merely left out of the listing.
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(root())) on_disk.push_back(entry.path().filename());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, kept);
}

// A folder the system refuses to list answers the system's error, never an empty listing.
TEST_F(ListFolder, AFolderTheSystemCannotListAnswersItsErrorNotNoEntries) {
  touch(root() / "in" / "a.md");
  std::string answer;
  // While the lambda runs, getdents64, the call that reads directory entries, fails with EIO. That
  // is error 5 on Linux, hence the "os error 5" expected below.
  ASSERT_TRUE(with_refused_calls({{SYS_getdents64, 0, 0, EIO}}, [&] {
    auto listing = list_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {"in"});
    // If the listing succeeds after all, its JSON lands in the answer and shows up in the failure
    // message.
    answer = listing ? reply_json(*listing) : listing.error().message;
  })) << "the seccomp filter could not be installed";
  EXPECT_EQ(answer, "Input/output error (os error 5)");
}

// "_" (5F) lies between "A" (41) and "a" (61), so "_notes.md" coming before "A.md" proves that the
// names are compared in lower case.
TEST_F(ListFolder, SortsFoldersFirstThenLowerCasedNames) {
  fs::create_directories(root() / "docs");
  // The literals are split because a hex escape takes in all hex digits that follow: "\xA3a" would
  // be read as one escape.
  for (const char* name : {"b.md", "A.md", "_notes.md", "\xCE\xA3" "a", "\xCF\x83" "b", "\xC4\xB0" "x", "ix"}) {
    touch(root() / name);
  }
  auto listing = list_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {});
  ASSERT_TRUE(listing);
  std::vector<std::string> order;
  for (const auto& e : listing->entries) order.push_back(e.name);
  // Σ lowers to σ (CF 83), İ to "i̇" (69 CC 87), which sorts after "ix".
  EXPECT_EQ(order, (std::vector<std::string>{"docs", "_notes.md", "A.md", "b.md", "ix", "\xC4\xB0" "x",
                                             "\xCE\xA3" "a", "\xCF\x83" "b"}));
  EXPECT_EQ(listing->path, root().string());
  EXPECT_FALSE(listing->truncated);
}

// Noise goes by the exact name: "node_modules" has the flag, "Node_Modules" does not. A link that
// stays inside the root takes the type and size of its target, so "build" is a folder and
// "file-link" has 5 bytes.
TEST_F(ListFolder, FlagsDotNoiseAndLinks) {
  const fs::path in = root() / "in";
  fs::create_directories(in / ".git");
  fs::create_directories(in / "node_modules");
  fs::create_directories(in / "Node_Modules");
  fs::create_directories(root() / "sibling");
  touch(root() / "sibling" / "f", "12345");
  touch(in / "out", "xy");
  touch(in / ".env", "e");
  fs::create_directory_symlink(root() / "sibling", in / "build");
  // Links that leave the root are listed as non-folders of size 0, with nothing told about the
  // target.
  fs::create_directory_symlink(outside(), in / "target");
  // A dangling link is flagged as escaping too, even though the path it names lies below the root.
  fs::create_symlink(root() / "gone", in / "dangling");
  // The root itself still counts as inside, so this link does not escape.
  fs::create_directory_symlink(root(), in / "up");
  fs::create_symlink(root() / "sibling" / "f", in / "file-link");
  // Directory sizes differ between file systems, so the expected ones are read from disk. The root
  // has its own because "up" reports the size of its target.
  struct stat folder_stat{};
  ::stat((root() / "sibling").c_str(), &folder_stat);
  struct stat root_stat{};
  ::stat(root().c_str(), &root_stat);
  const std::uint64_t dir_size = static_cast<std::uint64_t>(folder_stat.st_size);
  const std::uint64_t root_size = static_cast<std::uint64_t>(root_stat.st_size);
  const std::string reply = call_root("list_folder", {{"rel", names({"in"})}});
  EXPECT_EQ(reply, "ok: {\"path\":" + quoted(in.string()) + ",\"entries\":[" +
                       entry(".git", true, dir_size, true, true, false, false) + "," +
                       entry("build", true, dir_size, false, true, true, false) + "," +
                       entry("node_modules", true, dir_size, false, true, false, false) + "," +
                       entry("Node_Modules", true, dir_size, false, false, false, false) + "," +
                       entry("up", true, root_size, false, false, true, false) + "," +
                       entry(".env", false, 1, true, false, false, false) + "," +
                       entry("dangling", false, 0, false, false, true, true) + "," +
                       entry("file-link", false, 5, false, false, true, false) + "," +
                       entry("out", false, 2, false, false, false, false) + "," +
                       entry("target", false, 0, false, false, true, true) + "],\"truncated\":false}");
}

TEST_F(ListFolder, KeepsTheFirstTwoThousandInOrder) {
  const fs::path many = root() / "many";
  // Starting at 10000 gives all names the same length, so text order equals number order, from
  // f10000 to f11999.
  for (int i = 0; i < 2000; ++i) touch(many / ("f" + std::to_string(10000 + i)));
  auto listing = list_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {"many"});
  EXPECT_EQ(listing->entries.size(), 2000u);
  EXPECT_FALSE(listing->truncated);
  // Entry 2001 is a folder and sorts first, which pushes out f11999 and leaves f11998 last. This
  // shows that sorting comes before the cut.
  fs::create_directories(many / "zz-folder");
  listing = list_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), {"many"});
  ASSERT_EQ(listing->entries.size(), 2000u);
  EXPECT_TRUE(listing->truncated);
  EXPECT_EQ(listing->entries.front().name, "zz-folder");
  EXPECT_EQ(listing->entries.back().name, "f11998");
}

TEST_F(ListFolder, RefusesFilesAndLinksOut) {
  touch(root() / "a.md");
  fs::create_directory_symlink(outside(), root() / "out");
  EXPECT_EQ(call_root("list_folder", {{"rel", names({"a.md"})}}), "error: Not a folder");
  EXPECT_EQ(call_root("list_folder", {{"rel", names({"out"})}}), "error: That path leads outside the folder");
  // Here "rel" is a string where an array of names is expected. Just the first 20 characters, the
  // fixed prefix, are compared, so the parser's own wording is free to change.
  EXPECT_EQ(call_root("list_folder", {{"rel", "docs"}}).substr(0, 20), "error: invalid args ");
}

using FindInFolder = LinkedFixture;

// Each path is passed as a finished JSON array of names, such as ["docs","notes.md"], and joined
// with commas.
std::string paths_reply(std::initializer_list<std::string> paths, bool truncated) {
  std::string out = "ok: {\"paths\":[";
  bool first = true;
  for (const auto& p : paths) {
    if (!first) out += ',';
    first = false;
    out += p;
  }
  return out + "],\"truncated\":" + (truncated ? "true" : "false") + "}";
}

TEST_F(FindInFolder, MatchesEveryWordAnywhereInThePath) {
  touch(root() / "docs" / "notes.md");
  touch(root() / "docs" / "readme.md");
  touch(root() / "notes" / "readme.md");
  touch(root() / "B.md");
  touch(root() / "a.md");
  touch(root() / ".env");
  touch(root() / ".github" / "env.yml");
  touch(root() / "node_modules" / "env.js");
  touch(root() / "build" / "env.txt");
  touch(root() / "Build" / "env.txt");
  fs::create_directory_symlink(root() / "notes", root() / "envlink");
  struct Case {
    std::string query;
    std::string reply;
  };
  // The words of a query may match in different parts of a path: "Notes  MD" finds
  // "notes/readme.md" by its folder and its extension. "docs/read" matches across the separator.
  // "env" finds ".env" but nothing inside ".github", "node_modules" or "build", and lists
  // "envlink" without entering it, or "envlink/readme.md" would match as well. E2 80 83 is U+2003,
  // an em space, which also splits words; a query of blanks finds nothing.
  const Case cases[] = {
      {"Notes  MD", paths_reply({R"(["docs","notes.md"])", R"(["notes","readme.md"])"}, false)},
      {"docs/read", paths_reply({R"(["docs","readme.md"])"}, false)},
      {"env", paths_reply({R"([".env"])", R"(["Build","env.txt"])", R"(["envlink"])"}, false)},
      {".md\xE2\x80\x83" "b", paths_reply({R"(["B.md"])"}, false)},
      {" \t ", paths_reply({}, false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_root("find_in_folder", {{"query", c.query}}), c.reply) << c.query;
  }
}

TEST_F(FindInFolder, EntersFoldersUpToThirtyOneNamesDeep) {
  fs::path deep = root();
  for (int i = 0; i < 32; ++i) deep /= "d" + std::to_string(i);
  // The loop builds d0 to d31, 32 names; the parent ends at d30 and is 31 names deep, the last
  // level that is searched.
  fs::path at31 = deep.parent_path();
  touch(at31 / "hit-32");  // 32 names: inside a folder 31 names deep
  touch(deep / "hit-33");
  auto result = find_in_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), "hit");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->paths.size(), 1u);
  EXPECT_EQ(result->paths[0].size(), 32u);
  EXPECT_EQ(result->paths[0].back(), "hit-32");
}

TEST_F(FindInFolder, StopsAtTwoHundredHitsInDiscoveryOrder) {
  // Files are created from m1000 down to m851, so a sorted result cannot come from creation order.
  // The folder "some" contains an "m" too, yet the count stays 150: plain folders are not hits.
  for (int i = 0; i < 150; ++i) touch(root() / "some" / ("m" + std::to_string(1000 - i)));
  auto result = find_in_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), "m");
  ASSERT_EQ(result->paths.size(), 150u);
  EXPECT_FALSE(result->truncated);
  EXPECT_TRUE(std::is_sorted(result->paths.begin(), result->paths.end()));
  // Adds m850 to m751, which makes 250 matches against the limit of 200.
  for (int i = 150; i < 250; ++i) touch(root() / "some" / ("m" + std::to_string(1000 - i)));
  result = find_in_folder(fixture_.app.access.gate, fixture_.shell, user_path(root().string()), "m");
  EXPECT_EQ(result->paths.size(), 200u);
  EXPECT_TRUE(result->truncated);
}

}  // namespace
}  // namespace torvane::testing
