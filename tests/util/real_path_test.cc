/*
 * Checks that real_path resolves a path through the file system, and reports a missing place as an
 * error carrying errno and its text.
 */
#include "util/real_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

TEST(RealPath, FollowsLinksAndDropsDotNames) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "a" / "b");
  fs::create_directory_symlink(base / "a" / "b", base / "link");
  // The link leads to a/b, so ".." gives a; dropping "link/.." as text would give base/b.
  EXPECT_EQ(real_path((base / "link" / ".." / "b" / ".").native()), (base / "a" / "b").native());
}

TEST(RealPath, AMissingPlaceFailsWithItsErrno) {
  testing::TempDir dir;
  const auto missing = real_path((dir.path() / "none" / "x").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
}

}  // namespace
}  // namespace torvane
