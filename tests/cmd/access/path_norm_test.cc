/*
 * Tests how paths are split, compared and normalized. Splitting and comparing work on the text
 * alone, and ".." counts as a name there; normalizing consults the file system, follows links and
 * removes "..". A comparison meant to keep a path inside a folder therefore has to come after
 * normalization, as the ".." cases below show.
 */
#include "cmd/access/path_norm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/table.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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

// Comparing whole names is what keeps "/a/bc" from counting as below "/a/b", which a plain string
// prefix test would accept. A relative path is not under an absolute base.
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
    EXPECT_EQ(path_at_or_under(c.path, c.base), c.under) << c.path << " under " << c.base;
  }
  EXPECT_TRUE(paths_equal("/a//b/.", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/b/c"));
}

class Normalize : public ::testing::Test {
 protected:
  // Canonical because the temporary folder may itself be reached through a link; the expected
  // paths would then differ from the normalized ones.
  fs::path base() const { return fs::canonical(scratch_.path()); }
  TempDir scratch_;
};

TEST_F(Normalize, ExistingPathsAreCanonical) {
  fs::create_directories(base() / "real" / "sub");
  fs::create_directory_symlink(base() / "real", base() / "link");
  EXPECT_EQ(normalize_path((base() / "link" / "sub").string()), base() / "real" / "sub");
  EXPECT_EQ(normalize_path(base().string() + "//real/./sub/"), base() / "real" / "sub");
}

TEST_F(Normalize, MissingNamesFollowTheDeepestExistingFolder) {
  fs::create_directories(base() / "real");
  fs::create_directory_symlink(base() / "real", base() / "link");
  // "link" exists and resolves to "real"; "new" and "deeper.md" do not exist and are appended as
  // written.
  EXPECT_EQ(normalize_path((base() / "link" / "new" / "deeper.md").string()),
            base() / "real" / "new" / "deeper.md");
}

TEST_F(Normalize, DotDotInTheMissingPartCannotStayUnderTheFolder) {
  fs::create_directories(base() / "granted");
  fs::create_directories(base() / "etc");
  // "nx" does not exist. The first ".." cancels it, the second leaves "granted", and "etc/x" then
  // follows from the base folder, although the text begins with the granted folder.
  const std::string sneaky = (base() / "granted").string() + "/nx/../../etc/x";
  const fs::path norm = normalize_path(sneaky);
  EXPECT_EQ(norm, base() / "etc" / "x");
  EXPECT_FALSE(path_at_or_under(norm.string(), (base() / "granted").string()));
  // Climbing past the root stays at the root.
  EXPECT_EQ(normalize_path("/nonexistent-torvane/../../../x-torvane"), fs::path("/x-torvane"));
}

TEST_F(Normalize, DotDotThatLandsOnALinkIsResolved) {
  fs::create_directories(base() / "granted");
  fs::create_directories(base() / "secret");
  fs::create_directory_symlink(base() / "secret", base() / "granted" / "door");
  // After "nx/.." cancels out, "door" is an existing link and has to be resolved too. Tidying the
  // text alone would give "granted/door/key", which looks as if it were inside the granted folder.
  const fs::path norm = normalize_path((base() / "granted").string() + "/nx/../door/key");
  EXPECT_EQ(norm, base() / "secret" / "key");
}

TEST_F(Normalize, ADanglingLinkIsFollowedToWhereAWriteWouldLand) {
  fs::create_directories(base() / "granted");
  fs::create_directories(base() / "secret");
  // The target does not exist yet, but writing through the link would create it there, so the
  // result must name the target and not the link.
  fs::create_symlink(base() / "secret" / "new-key", base() / "granted" / "innocent.md");
  EXPECT_EQ(normalize_path((base() / "granted" / "innocent.md").string()),
            base() / "secret" / "new-key");
  // A loop of links ends; the path then stays as written below its folder.
  fs::create_symlink(base() / "loop-b", base() / "loop-a");
  fs::create_symlink(base() / "loop-a", base() / "loop-b");
  const fs::path looped = normalize_path((base() / "loop-a").string());
  // Either link is accepted, as the test does not fix where in the loop the following stops.
  EXPECT_TRUE(looped == base() / "loop-a" || looped == base() / "loop-b") << looped;
}

TEST_F(Normalize, RelativePathsJoinTheCurrentFolder) {
  fs::create_directories(base() / "cwd");
  // The current folder belongs to the whole process, so it is saved here and put back at the end,
  // before the scratch folder is removed.
  const fs::path old = fs::current_path();
  fs::current_path(base() / "cwd");
  EXPECT_EQ(normalize_path("missing/file.md"), base() / "cwd" / "missing" / "file.md");
  // An empty path stands for the current folder itself.
  EXPECT_EQ(normalize_path(""), base() / "cwd");
  fs::current_path(old);
}

}  // namespace
}  // namespace torvane
