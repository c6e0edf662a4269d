#include "core/open_folder.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/data_folder.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// A folder below reached through a link the user made: the data folder's own folders may be
// such links; below a user's folder none is followed, so nothing reached from it lies outside
// what the gate passed. A real folder is reached either way.
TEST(OpenFolder, AFolderBelowIsReachedThroughALinkOnlyWhereItsLinksAreFollowed) {
  testing::TempDir scratch;
  const fs::path base = scratch.path();
  fs::create_directory(base / "real");
  testing::write_file(base / "real" / "kept.json", "kept");
  fs::create_directory_symlink(base / "real", base / "link");

  struct Case {
    const char* label;
    LinksBelow links;
    const char* name;
    bool reached;
  };
  const Case cases[] = {
      {"a real folder, links followed", LinksBelow::Followed, "real", true},
      {"a real folder, links not followed", LinksBelow::NotFollowed, "real", true},
      {"a link, followed", LinksBelow::Followed, "link", true},
      {"a link, not followed", LinksBelow::NotFollowed, "link", false},
  };
  for (const Case& c : cases) {
    const OpenFolder top(UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), c.links);
    auto below = top.folder(c.name);
    ASSERT_EQ(below.has_value(), c.reached) << c.label;
    if (below) {
      EXPECT_EQ(below->read_bytes("kept.json").value_or(""), "kept") << c.label;
    } else {
      EXPECT_TRUE(below.error().os_code == ENOTDIR || below.error().os_code == ELOOP) << c.label << ": " << below.error().message;
    }
  }
  // The data folder's folders are reached as before, through the link.
  const DataFolder data(base);
  EXPECT_EQ(data.folder("link").read_bytes("kept.json").value_or(""), "kept");
}

}  // namespace
}  // namespace torvane
