#include "util/folder_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

Identity identity_of_fd(int fd) {
  struct stat info{};
  return ::fstat(fd, &info) == 0 ? Identity{info.st_dev, info.st_ino} : Identity{0, 0};
}

Identity identity_of(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? Identity{info.st_dev, info.st_ino} : Identity{0, 0};
}

int error_number(const Error& error) { return error.os_code; }

class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "root" / "a" / "b");
    fs::create_directories(dir_ / "root" / "other");
    top_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_, 0);
  }
  void TearDown() override { ::close(top_); }

  TempDir dir_;
  int top_ = -1;
};

// The folder the walk stands in is moved to another parent: the way back by ".." leads
// elsewhere, so the walk goes down again from its start by the names and stands in the very
// folder it came down from.
TEST_F(FolderWalkTest, AClimbFromAFolderMovedElsewhereComesBackToTheFolderItCameFrom) {
  auto walk = FolderWalk::start(top_, "root");
  ASSERT_TRUE(walk);
  ASSERT_TRUE(walk->enter("a"));
  ASSERT_TRUE(walk->enter("b"));
  const Identity a = identity_of(dir_ / "root" / "a");
  fs::rename(dir_ / "root" / "a" / "b", dir_ / "root" / "other" / "b");

  ASSERT_TRUE(walk->climb());
  EXPECT_EQ(identity_of_fd(walk->fd()), a);
  EXPECT_EQ(walk->depth(), 1u);
  EXPECT_EQ(walk->names(), std::vector<std::string>{"a"});
}

// The folder above is moved away and another made under its name while the walk is below it,
// and the folder the walk stands in is moved out: neither ".." nor the names lead to the
// folders the walk came down through, so the climb fails with ENOENT and never stands in the
// new folder.
TEST_F(FolderWalkTest, AClimbWhoseNamesNoLongerLeadToTheSameFoldersFails) {
  auto walk = FolderWalk::start(top_, "root");
  ASSERT_TRUE(walk);
  ASSERT_TRUE(walk->enter("a"));
  ASSERT_TRUE(walk->enter("b"));
  fs::rename(dir_ / "root" / "a" / "b", dir_ / "root" / "other" / "b");
  fs::rename(dir_ / "root" / "a", dir_ / "root" / "a.old");
  fs::create_directory(dir_ / "root" / "a");

  const auto climbed = walk->climb();
  ASSERT_FALSE(climbed);
  EXPECT_EQ(error_number(climbed.error()), ENOENT);
}

// A moved folder whose ".." is still the folder above: the climb goes on by "..".
TEST_F(FolderWalkTest, AClimbFollowsTheFolderAboveWhereverItWasMoved) {
  auto walk = FolderWalk::start(top_, "root");
  ASSERT_TRUE(walk);
  ASSERT_TRUE(walk->enter("a"));
  ASSERT_TRUE(walk->enter("b"));
  const Identity a = identity_of(dir_ / "root" / "a");
  fs::rename(dir_ / "root" / "a", dir_ / "root" / "renamed");
  ASSERT_TRUE(walk->climb());
  EXPECT_EQ(identity_of_fd(walk->fd()), a);
}

TEST_F(FolderWalkTest, ALinkOrAFileIsNotEntered) {
  fs::create_directory_symlink(dir_ / "root" / "other", dir_ / "root" / "a" / "link");
  {
    std::ofstream(dir_ / "root" / "a" / "file") << "f";
  }
  auto walk = FolderWalk::start(top_, "root");
  ASSERT_TRUE(walk);
  ASSERT_TRUE(walk->enter("a"));
  const Identity a = identity_of_fd(walk->fd());
  const struct {
    const char* name;
    int errors;
  } cases[] = {{"link", ENOTDIR}, {"file", ENOTDIR}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entered = walk->enter(c.name);
    ASSERT_FALSE(entered);
    EXPECT_EQ(error_number(entered.error()), c.errors);
    EXPECT_EQ(identity_of_fd(walk->fd()), a) << "the walk stays where it was";
  }
}

// A bind mount of an ancestor inside the tree would never end: entering it is ELOOP. Run in a
// child with a mount namespace of its own, so no mount is left on the machine.
TEST_F(FolderWalkTest, ABindMountOfAnAncestorIsRefusedWithEloop) {
  fs::create_directory(dir_ / "root" / "a" / "b" / "loop");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (::mount((dir_ / "root").c_str(), (dir_ / "root" / "a" / "b" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    // A descriptor opened before the unshare still walks the old namespace's mounts.
    const int top = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto walk = FolderWalk::start(top, "root");
    if (!walk || !walk->enter("a") || !walk->enter("b")) _exit(2);
    const auto looped = walk->enter("loop");
    if (looped) _exit(3);
    _exit(error_number(looped.error()) == ELOOP && walk->depth() == 2 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a bind mount needs root in a mount namespace of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The visit of a tree reaches the folders `find` lists, each once.
TEST_F(FolderWalkTest, AVisitReachesTheFoldersFindLists) {
  for (const char* path : {"root/a/b/c/d", "root/a/e", "root/other/f/g", "root/h"}) fs::create_directories(dir_ / path);
  fs::create_directory_symlink(dir_ / "root" / "a", dir_ / "root" / "other" / "back");

  auto walk = FolderWalk::start(top_, "root");
  ASSERT_TRUE(walk);
  std::multiset<std::string> seen;
  FolderVisit visit;
  visit.list = [&](FolderWalk& at) -> Result<std::optional<std::vector<std::string>>> {
    std::string here;
    for (const auto& name : at.names()) here += "/" + name;
    seen.insert("." + here);
    std::vector<std::string> folders;
    TV_TRY(for_each_listed(at.fd(), [&](const ListedEntry& entry) {
      if (listed_is_folder(at.fd(), entry)) folders.emplace_back(entry.name);
      return true;
    }));
    return folders;
  };
  ASSERT_TRUE(visit_tree(*walk, visit));
  EXPECT_EQ(walk->depth(), 0u);

  const auto found = command_output("cd " + shell_quote((dir_ / "root").string()) + " && find . -type d");
  ASSERT_TRUE(found);
  std::multiset<std::string> expected;
  std::size_t start = 0;
  for (std::size_t end; (end = found->find('\n', start)) != std::string::npos; start = end + 1) {
    expected.insert(found->substr(start, end - start));
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace torvane::testing
