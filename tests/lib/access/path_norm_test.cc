/*
 * Checks path handling at two levels: operations that work on the text of a path alone, and
 * normalize_path, which consults the real filesystem. The text level splits a path into names,
 * joins them once into a NormalPath, and compares or looks up paths by whole names, with ".." kept
 * as an ordinary name. The filesystem level resolves links and ".." first, so that its result can
 * then be compared by names. Several tests check results against a second way of reaching the
 * answer, either a name-by-name comparison or bash. The filesystem tests build their trees in the
 * fixture's own temporary folder.
 */
#include "lib/access/path_norm.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/deep_tree.h"
#include "support/table.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Empty pieces and "." vanish, so "//a///b/" yields just a and b, while ".." survives because
// cancelling it by text would be wrong when the name before it is a link.
TEST(PathComponents, DropsRepeatedSlashesAndDotsButKeepsDotDot) {
  testing::expect_table<std::string, std::vector<std::string_view>>(path_components, {
      {"/", {}},
      {"//a///b/", {"a", "b"}},
      {"/a/./b/.", {"a", "b"}},
      {"/a/../b", {"a", "..", "b"}},
      {"a\\b/c", {"a\\b", "c"}},  // a backslash is an ordinary name character
      {"", {}},
  });
}

// A plain prefix test would put "/a/bc" under "/a/b"; the comparison must end at a name boundary.
// Relative and absolute paths do not match even when their names do.
TEST(PathCompare, AtOrUnderComparesWholeNames) {
  struct Case {
    std::string path;
    std::string base;
    bool under;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/c", "/a/b", true},   {"/a/bc", "/a/b", false},
      {"/a//b/./c", "/a/b/", true}, {"/a", "/a/b", false},      {"/anything", "/", true},
      {"a/b", "/a", false},        {"/A/b", "/a", false},      {"/a\\b", "/a", false},
      {"/a/../b", "/a", true},  // ".." is a name here: normalization removes it first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_at_or_under(NormalPath(c.path), NormalPath(c.base)), c.under) << c.path << " under " << c.base;
  }
  EXPECT_TRUE(paths_equal(NormalPath("/a//b/."), NormalPath("/a/b")));
  EXPECT_FALSE(paths_equal(NormalPath("/a/b"), NormalPath("a/b")));
  EXPECT_FALSE(paths_equal(NormalPath("/a/b"), NormalPath("/a/b/c")));
}

// Depth counts names, not slashes, so "/a/../b" has depth 3. Both "/" and "" have depth 0, and
// only the text tells the root from the empty relative path.
TEST(NormalPathTest, HoldsTheNamesJoinedOnce) {
  struct Case {
    std::string given;
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"/", "/", 0},           {"//", "/", 0},          {"/.", "/", 0},         {"", "", 0},
      {".", "", 0},            {"./", "", 0},           {"/a/b/", "/a/b", 2},   {"/a//b///", "/a/b", 2},
      {"/a/./b/.", "/a/b", 2}, {"/a/../b", "/a/../b", 3}, {"a//b", "a/b", 2},  {"./a/./b/", "a/b", 2},
      {"/..", "/..", 1},       {"/A/b", "/A/b", 2},     {"/a\\b", "/a\\b", 1},
  };
  for (const auto& c : cases) {
    const NormalPath path(c.given);
    EXPECT_EQ(path.text(), c.text) << c.given;
    EXPECT_EQ(path.depth(), c.depth) << c.given;
    EXPECT_EQ(path.text(), NormalPath(path.text()).text()) << c.given;  // the form is a fixed point
    // The names are the ones path_components finds.
    EXPECT_EQ(path_components(path.text()), path_components(c.given)) << c.given;
  }
}

// Each row is checked twice: once through NormalPath and once through an oracle built on
// path_components, which also guards the table itself against a wrong expectation.
TEST(NormalPathTest, EqualityAndAtOrUnderTable) {
  struct Case {
    std::string path;
    std::string base;
    bool equal;
    bool under;  // path at or under base
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true, true},
      {"/a/b/", "/a//b/.", true, true},
      {"/a/b/c", "/a/b", false, true},
      {"/a/b", "/a/b/c", false, false},
      {"/a/bc", "/a/b", false, false},       // whole names, not text prefixes
      {"/a/b", "/a/bc", false, false},
      {"/a-b", "/a", false, false},
      {"/", "/", true, true},
      {"/anything/below", "/", false, true},
      {"/", "/a", false, false},
      {"//", "/.", true, true},
      {"a/b", "/a/b", false, false},          // relative and absolute never meet
      {"/a/b", "a/b", false, false},
      {"a/b", "a", false, true},
      {"a", "", false, true},                 // the relative path of no names holds every relative one
      {"/a", "", false, false},
      {"", ".", true, true},
      {"/A/b", "/a", false, false},          // names compare byte for byte
      {"/a/B", "/a/b", false, false},
      {"/a/../b", "/a", false, true},        // ".." is a name here; normalizing resolves it first
      {"/a/..", "/a/../", true, true},
      {"/a/../b", "/b", false, false},
      {"/a/./b", "/a/b", true, true},
      {"/caf\xC3\xA9/x", "/caf\xC3\xA9", false, true},
  };
  for (const auto& c : cases) {
    const NormalPath path(c.path);
    const NormalPath base(c.base);
    EXPECT_EQ(paths_equal(path, base), c.equal) << c.path << " == " << c.base;
    // Equality has to hold in both directions, whereas at-or-under is checked one way only because
    // it is not symmetric.
    EXPECT_EQ(paths_equal(base, path), c.equal) << c.base << " == " << c.path;
    EXPECT_EQ(path_at_or_under(path, base), c.under) << c.path << " under " << c.base;
    // The oracle: the names compared one by one as path_components splits them.
    const auto names = path_components(c.path);
    const auto base_names = path_components(c.base);
    // path_components gives the same names for "a/b" and "/a/b", so the leading slash has to be
    // compared separately.
    const bool same_root = c.path.starts_with('/') == c.base.starts_with('/');
    EXPECT_EQ(c.equal, same_root && names == base_names) << c.path << " / " << c.base;
    // The size test must come first: std::equal reads as many names as the base has. For "/a/b"
    // under "/a/b/c" the base has 3 names and the path 2, so it stops before reading past the end.
    EXPECT_EQ(c.under, same_root && base_names.size() <= names.size() &&
                           std::equal(base_names.begin(), base_names.end(), names.begin()))
        << c.path << " / " << c.base;
  }
}

// The remainder keeps its leading slash: "/a/b/c" below "/a" is "/b/c". The root is the special
// case, since its text is itself a slash: below "/" the whole "/a/b" remains. For parents, "a" has
// the empty relative path as its parent, while "/" and "" have none and give nullopt, so an empty
// string and no value mean different things.
TEST(NormalPathTest, WhatFollowsABase) {
  EXPECT_EQ(NormalPath("/a/b/c").below(NormalPath("/a")), "/b/c");
  EXPECT_EQ(NormalPath("/a/b").below(NormalPath("/a/b/")), "");
  EXPECT_EQ(NormalPath("/a/b").below(NormalPath("/")), "/a/b");
  EXPECT_EQ(NormalPath("/").below(NormalPath("/")), "");
  EXPECT_EQ(NormalPath::parent_text("/a/b"), "/a");
  EXPECT_EQ(NormalPath::parent_text("/a"), "/");
  EXPECT_EQ(NormalPath::parent_text("a/b"), "a");
  EXPECT_EQ(NormalPath::parent_text("a"), "");
  EXPECT_EQ(NormalPath::parent_text("/"), std::nullopt);
  EXPECT_EQ(NormalPath::parent_text(""), std::nullopt);
}

TEST(NormalPathTest, SetLooksUpByNamesAndFindsTheDeepestHolder) {
  NormalPathSet set;
  EXPECT_TRUE(set.insert(NormalPath("/a//b/")));
  EXPECT_FALSE(set.insert(NormalPath("/a/./b")));  // the same names
  EXPECT_TRUE(set.insert(NormalPath("/a/b/c/d")));
  EXPECT_TRUE(set.insert(NormalPath("rel/x")));
  // Four inserts but three members, as the second spelled the first path's names differently.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(NormalPath("/a/b")));
  EXPECT_FALSE(set.contains(NormalPath("/a/b/c")));
  EXPECT_FALSE(set.contains(NormalPath("/rel/x")));
  EXPECT_TRUE(set.contains(NormalPath("./rel//x/")));

  const auto any = [](const NormalPath&) { return true; };
  auto deepest = [&](std::string_view path, auto accept) -> std::string {
    // A null pointer means that no member holds the path.
    const NormalPath* found = set.deepest_holding(NormalPath(path), accept);
    return found ? found->text() : "(none)";
  };
  EXPECT_EQ(deepest("/a/b/c/d/e.md", any), "/a/b/c/d");
  EXPECT_EQ(deepest("/a/b/c/d", any), "/a/b/c/d");
  // "/a/b/c/d" is not a whole-name match for "/a/b/c/dd" and "/a/b/c" was not inserted, so the
  // answer falls back to "/a/b".
  EXPECT_EQ(deepest("/a/b/c/dd", any), "/a/b");
  EXPECT_EQ(deepest("/a/bb", any), "(none)");
  EXPECT_EQ(deepest("rel/x/y", any), "rel/x");
  EXPECT_EQ(deepest("/rel/x/y", any), "(none)");
  // A holder the predicate refuses does not end the search: "/a/b/c/d" has depth 4 and is passed
  // over, then "/a/b" with depth 2 is accepted.
  EXPECT_EQ(deepest("/a/b/c/d/e.md", [](const NormalPath& p) { return p.depth() < 4; }), "/a/b");

  // The root holds any absolute path, so "/z" finds it only while it is a member. Erasing goes by
  // names too, which is why "//" removes "/".
  EXPECT_TRUE(set.insert(NormalPath("/")));
  EXPECT_EQ(deepest("/z", any), "/");
  EXPECT_TRUE(set.erase(NormalPath("//")));
  EXPECT_FALSE(set.erase(NormalPath("/")));
  EXPECT_EQ(deepest("/z", any), "(none)");
}

class Normalize : public ::testing::Test {
 protected:
  // Canonical because the temporary folder may itself be reached through a link; the expected
  // paths would then differ from the resolved ones.
  fs::path base() const { return fs::canonical(scratch_.path()); }
  TempDir scratch_;
};

TEST_F(Normalize, ExistingPathsAreCanonical) {
  fs::create_directories(base() / "real" / "sub");
  fs::create_directory_symlink(base() / "real", base() / "link");
  EXPECT_EQ(normalize_path((base() / "link" / "sub").string()).path(), base() / "real" / "sub");
  // Joined as strings, because the path operator would treat "//real" as absolute and drop the
  // base.
  EXPECT_EQ(normalize_path(base().string() + "//real/./sub/").path(), base() / "real" / "sub");
}

// A path with no link is answered as written (without "." and repeated "/"); a link at any
// place, the last name too, is resolved.
TEST_F(Normalize, ALinkAnywhereIsResolvedAndALinkFreePathIsItsOwnForm) {
  fs::create_directories(base() / "real" / "sub");
  testing::write_file(base() / "real" / "sub" / "a.md", "a");
  fs::create_directory_symlink(base() / "real", base() / "folder-link");
  fs::create_symlink(base() / "real" / "sub" / "a.md", base() / "file-link.md");
  const fs::path file = base() / "real" / "sub" / "a.md";
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {file.string(), file},
      {base().string() + "/real//sub/./a.md", file},
      {(base() / "folder-link" / "sub" / "a.md").string(), file},
      {(base() / "file-link.md").string(), file},
      {(base() / "real" / "sub" / ".." / "sub" / "a.md").string(), file},
      {"/", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normalize_path(path).path(), expected) << path;
}

// The link is resolved even though the names after it do not exist; those are then appended to the
// folder it leads to.
TEST_F(Normalize, MissingNamesFollowTheDeepestExistingFolder) {
  fs::create_directories(base() / "real");
  fs::create_directory_symlink(base() / "real", base() / "link");
  EXPECT_EQ(normalize_path((base() / "link" / "new" / "deeper.md").string()).path(),
            base() / "real" / "new" / "deeper.md");
}

TEST_F(Normalize, DotDotInTheMissingPartCannotStayUnderTheFolder) {
  fs::create_directories(base() / "granted");
  fs::create_directories(base() / "etc");
  // The first ".." cancels the missing nx and the second leaves granted, giving etc/x beside it.
  // Compared by names without normalizing, this text would still count as under granted.
  const std::string sneaky = (base() / "granted").string() + "/nx/../../etc/x";
  const fs::path norm = normalize_path(sneaky).path();
  EXPECT_EQ(norm, base() / "etc" / "x");
  EXPECT_FALSE(path_at_or_under(NormalPath(norm.native()), NormalPath((base() / "granted").native())));
  // Climbing past the root stays at the root.
  EXPECT_EQ(normalize_path("/nonexistent-torvane/../../../x-torvane").path(), fs::path("/x-torvane"));
}

// Once nx/.. is cancelled, door is an existing link again. Cancelling by text alone would stop at
// granted/door/key and miss that it lies in secret.
TEST_F(Normalize, DotDotThatLandsOnALinkIsResolved) {
  fs::create_directories(base() / "granted");
  fs::create_directories(base() / "secret");
  fs::create_directory_symlink(base() / "secret", base() / "granted" / "door");
  const fs::path norm = normalize_path((base() / "granted").string() + "/nx/../door/key").path();
  EXPECT_EQ(norm, base() / "secret" / "key");
}

TEST_F(Normalize, ADanglingLinkIsFollowedToWhereAWriteWouldLand) {
  fs::create_directories(base() / "granted");
  fs::create_directories(base() / "secret");
  // The target does not exist yet, but opening the link's name to create a file would create
  // new-key in secret, so that is the path to judge.
  fs::create_symlink(base() / "secret" / "new-key", base() / "granted" / "innocent.md");
  EXPECT_EQ(normalize_path((base() / "granted" / "innocent.md").string()).path(),
            base() / "secret" / "new-key");
  // A loop of links ends; the path then stays as written below its folder.
  fs::create_symlink(base() / "loop-b", base() / "loop-a");
  fs::create_symlink(base() / "loop-a", base() / "loop-b");
  const fs::path looped = normalize_path((base() / "loop-a").string()).path();
  // Either name is accepted, since the result depends on where following the loop stops.
  EXPECT_TRUE(looped == base() / "loop-a" || looped == base() / "loop-b") << looped;
}

// Past PATH_MAX no single call takes the path: a link deep in it is still resolved, and the
// missing names follow where it leads, as realpath(1) resolves them.
TEST_F(Normalize, APathPastPathMaxIsResolvedNameByNameAsRealpathDoes) {
  // A local, so its destructor runs when the body ends, an early ASSERT return included, and
  // before the fixture's scratch_ is destroyed.
  const testing::RemovedAtEnd cleanup(base() / "a");
  // Each name takes 2 bytes with its slash, so 2,100 of them make 4,200, above Linux's PATH_MAX of
  // 4,096.
  const std::vector<std::string> chain = testing::repeated("a", 2'100);
  testing::make_chain(base(), chain);
  std::string deep = base().string();
  for (const auto& name : chain) deep += "/" + name;
  std::vector<std::string> to_real = chain;
  to_real.push_back("real");
  testing::make_chain(base(), to_real, "file.md");
  std::vector<std::string> to_link = chain;
  to_link.push_back("door");
  testing::make_chain(base(), to_link);
  // door/back -> ../real: a relative link, read where it stands.
  {
    // Goes down one name at a time, because the full path is too long for one open. A failed step
    // leaves -1, on which the later calls fail too, so the assertion below reports it.
    int at = ::open(base().c_str(), O_PATH | O_DIRECTORY);
    for (const auto& name : to_link) {
      const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY);
      ::close(at);
      at = next;
    }
    ASSERT_EQ(::symlinkat("../real", at, "back"), 0);
    ::close(at);
  }
  // The oracle: bash going down by cd -P (700 names a step, below PATH_MAX) and pwd -P, which
  // name a place past PATH_MAX where realpath(1) gives up; a missing tail is appended to it.
  std::string down = "cd -P " + testing::shell_quote(base().string());
  // Three steps of 700 must add up to the chain's 2,100 names; change them together. Each step's
  // argument is 1,400 bytes.
  for (int step = 0; step < 3; ++step) {
    std::string names;
    for (int i = 0; i < 700; ++i) names += "a/";
    down += " && cd -P " + names;
  }
  struct Case {
    std::string given;  // below the chain
    std::string folder;  // the existing part, for the oracle
    std::string tail;    // what follows it
  };
  // In the third row ".." applies after back has led to real, so it reaches the chain's last
  // folder, where door is found again. In the fourth, bash cannot enter the missing gone, so the
  // oracle is given real directly.
  const Case cases[] = {
      {"door/back/file.md", "door/back", "/file.md"},
      {"door/back/missing/new.md", "door/back", "/missing/new.md"},
      {"door/back/../door/./back", "door/back/../door/./back", ""},
      {"gone/../real/file.md", "real", "/file.md"},
  };
  const auto tail = [](const std::string& text) { return text.substr(text.size() > 60 ? text.size() - 60 : 0); };
  for (const auto& c : cases) {
    // Quoted twice: the base folder within the script, then the whole script as one argument to
    // bash -c.
    const std::string want = testing::shell_output("bash -c " + testing::shell_quote(down + " && cd -P " + c.folder + " && pwd -P")) + c.tail;
    const std::string got = normalize_path(deep + "/" + c.given).text();
    // Long texts: a failure shows where they part.
    EXPECT_TRUE(got == want) << c.given << "\n got  " << tail(got) << " (" << got.size() << ")\n want "
                             << tail(want) << " (" << want.size() << ")";
  }
}

TEST_F(Normalize, RelativePathsJoinTheCurrentFolder) {
  fs::create_directories(base() / "cwd");
  // The current folder belongs to the whole process, so it is put back for later tests. The checks
  // in between use EXPECT, which carries on after a failure and still reaches the restore.
  const fs::path old = fs::current_path();
  fs::current_path(base() / "cwd");
  EXPECT_EQ(normalize_path("missing/file.md").path(), base() / "cwd" / "missing" / "file.md");
  EXPECT_EQ(normalize_path("").path(), base() / "cwd");
  fs::current_path(old);
}

}  // namespace
}  // namespace torvane
