/*
 * Checks how a folder's entries are sorted, read from disk and written into the JSON reply, and
 * how paths are made canonical. The commands are called by name through the fixture and their
 * replies compared as text, so key order, sizes and error wording are pinned along with the
 * entries. Sorting, name repair and the refused system call are checked on the functions
 * themselves, without the JSON in between.
 */
#include "cmd/files/path_listing.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "cmd/files/files_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "support/refused_calls.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// Raw byte order would put "Same" (53) before "ab" (61); lower-casing the key reverses them.
// "A.txt" still precedes "ab" because "." (2E) is below "b" (62).
TEST(SortDirEntries, FoldersFirstThenLowerCasedNamesAsBytes) {
  std::vector<DirEntryInfo> entries = {
      {"b.txt", false, 1}, {"\xC3\x84pfel", false, 2}, {"A.txt", false, 3}, {"zeta", true, 0},
      {"Same", false, 4},  {"same", false, 5},         {"ab", false, 6},    {"Alpha", true, 0},
  };
  sort_dir_entries(entries);
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  // "Ä" lower-cases to "ä" (C3 A4), above every ASCII byte; equal keys keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A.txt", "ab", "b.txt", "Same", "same",
                                             "\xC3\x84pfel"}));
}

using FolderListing = FilesFixture;

TEST_F(FolderListing, ListsFoldersFirstWithLinksAsNonFoldersOfSizeZero) {
  const fs::path folder = docs() / "list";
  fs::create_directories(folder / "zeta");
  write_file(folder / "b.txt", "bb");
  write_file(folder / "A.txt", "aaaa");
  write_file(folder / ".hidden", "h");
  // The target is a folder, so a listing that followed links would answer is_dir true for this
  // entry.
  fs::create_directory_symlink(folder / "zeta", folder / "link-to-zeta");
  EXPECT_EQ(call_path("list_dir", folder.string()),
            "ok: {\"path\":" + quoted(folder.string()) +
                ",\"entries\":[{\"name\":\"zeta\",\"is_dir\":true,\"size\":0},"
                "{\"name\":\".hidden\",\"is_dir\":false,\"size\":1},"
                "{\"name\":\"A.txt\",\"is_dir\":false,\"size\":4},"
                "{\"name\":\"b.txt\",\"is_dir\":false,\"size\":2},"
                "{\"name\":\"link-to-zeta\",\"is_dir\":false,\"size\":0}]}");
}

TEST_F(FolderListing, NamesThatAreNotUtf8AreRepaired) {
  const fs::path folder = docs() / "odd";
  fs::create_directories(folder);
  // E9 opens a three-byte UTF-8 sequence, but "." cannot continue it, so the one bad byte becomes
  // U+FFFD (EF BF BD) and the rest of the name stays.
  write_file(folder / "caf\xE9.txt", "");
  auto listing = list_directory(checked(folder));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "caf\xEF\xBF\xBD.txt");
}

// A folder the system refuses to list answers the system's error, never an empty listing.
TEST_F(FolderListing, AFolderTheSystemCannotListAnswersItsErrorNotNoEntries) {
  const fs::path folder = docs() / "list";
  fs::create_directories(folder);
  write_file(folder / "a.txt", "a");
  // Checked before the filter is in place, so that only the listing itself meets the refused call.
  const ReadablePath path = checked(folder);
  std::string answer;
  // Opening a folder does not use getdents64, reading its entries does. The failure therefore
  // comes after a successful open, where it could be mistaken for the end of the entries.
  ASSERT_TRUE(with_refused_calls({{SYS_getdents64, 0, 0, EIO}}, [&] {
    auto listing = list_directory(path);
    answer = listing ? "listed " + std::to_string(listing->entries.size()) : listing.error().message;
  })) << "the seccomp filter could not be installed";
  EXPECT_EQ(answer, "Input/output error (os error 5)");
}

TEST_F(FolderListing, EmptyPathListsHomeWithoutAPrompt) {
  const std::string reply = call_path("list_dir", "");
  EXPECT_EQ(reply, "ok: {\"path\":" + quoted(home().string()) +
                       ",\"entries\":[{\"name\":\"docs\",\"is_dir\":true,\"size\":0}]}");
  EXPECT_TRUE(fixture_.shell.dialogs().empty());
  const json::Value empty_path{{"path", ""}};
  {
    // USERPROFILE is the home of the whole program when set, as it is for the gate; the home is
    // the one the application found when it started, whatever the environment says later.
    ScopedEnv profile("USERPROFILE", docs().string());
    // The application is the one from above, so its reply must not change although the variable
    // now names docs().
    EXPECT_EQ(call_path("list_dir", ""), reply);
    // Built while USERPROFILE is set, so its home is docs(), which holds nothing yet.
    AppFixture started_so;
    EXPECT_EQ(started_so.call("list_dir", Body(empty_path)), "ok: {\"path\":" + quoted(docs().string()) + ",\"entries\":[]}");
  }
  // Without HOME, the passwd entry's home.
  ScopedEnv no_home("HOME", std::nullopt);
  // The home is settled when an application starts, so this one has to be built after HOME is
  // gone.
  AppFixture homeless;
  const std::string account = fs::canonical(*HomeFolder::from_environment().account()).string();
  // The account's home is a real folder whose entries differ by machine, so only the start of the
  // reply is compared.
  EXPECT_TRUE(homeless.call("list_dir", Body(empty_path)).starts_with("ok: {\"path\":" + quoted(account) + ","));
}

TEST_F(FolderListing, ListingAFileOrAMissingFolderFails) {
  write_file(docs() / "plain.txt", "x");
  EXPECT_EQ(call_path("list_dir", (docs() / "plain.txt").string()), "error: Not a directory (os error 20)");
  EXPECT_EQ(call_path("list_dir", (docs() / "nowhere").string()), "error: No such file or directory (os error 2)");
}

TEST_F(FolderListing, CanonicalPathResolvesDotsAndLinks) {
  fs::create_directories(docs() / "a" / "b");
  fs::create_directories(docs() / "a" / "c");
  fs::create_directory_symlink(docs() / "a", docs() / "alias");
  // b has to exist for ".." to step back out of it: a/./b/../c resolves to a/c.
  EXPECT_EQ(call_path("canonical_path", docs().string() + "/a/./b/../c"), "ok: " + quoted((docs() / "a" / "c").string()));
  EXPECT_EQ(call_path("canonical_path", docs().string() + "//alias/c/"), "ok: " + quoted((docs() / "a" / "c").string()));
  EXPECT_EQ(call_path("canonical_path", (docs() / "missing" / "x").string()),
            "error: No such file or directory (os error 2)");
  // Resolving a missing path must not create any part of it.
  EXPECT_FALSE(fs::exists(docs() / "missing"));
}

TEST_F(FolderListing, GateRefusalsComeBackUnchanged) {
  const fs::path secret = home() / ".config";
  // The folder really exists, so the refusal cannot be confused with the error for a missing path.
  fs::create_directories(secret);
  const std::string denied = "error: Access to " + secret.string() + " was denied.";
  EXPECT_EQ(call_path("list_dir", secret.string()), denied);
  EXPECT_EQ(call_path("canonical_path", secret.string()), denied);
}

}  // namespace
}  // namespace torvane::testing
