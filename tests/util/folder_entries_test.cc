#include "util/folder_entries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/refused_calls.h"
#include "support/temp_dir.h"
#include "util/folder_walk.h"
#include "util/unique_fd.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

class FolderEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "sub");
    std::ofstream(dir_ / "five.txt") << "12345";
    fs::create_symlink(dir_ / "five.txt", dir_ / "link");
    folder_ = UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }

  TempDir dir_;
  UniqueFd folder_;
};

// Each entry comes with its own status: a link's, never its target's.
TEST_F(FolderEntriesTest, EachEntryComesWithItsOwnStatus) {
  auto listed = list_with_status(folder_.get());
  ASSERT_TRUE(listed) << listed.error().message;
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "five.txt");
  EXPECT_TRUE(S_ISREG((*listed)[0].status.st_mode));
  EXPECT_EQ((*listed)[0].status.st_size, 5);
  EXPECT_EQ((*listed)[1].name, "link");
  EXPECT_TRUE(S_ISLNK((*listed)[1].status.st_mode));
  EXPECT_EQ((*listed)[2].name, "sub");
  EXPECT_TRUE(S_ISDIR((*listed)[2].status.st_mode));
}

// A listing the system cuts short is its error, never a folder with nothing (or less) in it:
// both the bare listing and the one with each entry's status hand the error on.
TEST_F(FolderEntriesTest, AListingTheSystemRefusesIsItsErrorNotAnEmptyFolder) {
  int bare = 0;
  int stated = 0;
  int handed = 0;
  const bool ran = with_refused_calls({{SYS_getdents64, 0, 0, EIO}}, [&] {
    const auto listed = for_each_listed(folder_.get(), [&](const ListedEntry&) {
      ++handed;
      return true;
    });
    bare = listed ? 0 : listed.error().os_code;
    const auto with_status = list_with_status(folder_.get());
    stated = with_status ? 0 : with_status.error().os_code;
  });
  ASSERT_TRUE(ran) << "the seccomp filter could not be installed";
  EXPECT_EQ(bare, EIO);
  EXPECT_EQ(stated, EIO);
  EXPECT_EQ(handed, 0);
}

// The listing stops where its callee says so, and the next listing starts from the top again.
TEST_F(FolderEntriesTest, AListingStopsWhereAskedAndTheNextStartsAtTheTop) {
  int seen = 0;
  ASSERT_TRUE(for_each_listed(folder_.get(), [&](const ListedEntry&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  std::vector<std::string> names;
  ASSERT_TRUE(for_each_listed(folder_.get(), [&](const ListedEntry& entry) {
    names.emplace_back(entry.name);
    return true;
  }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"five.txt", "link", "sub"}));
}

}  // namespace
}  // namespace torvane::testing
