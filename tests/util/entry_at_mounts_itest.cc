// Renames that never replace, on the FUSE file systems users mount: FAT and exFAT offer neither
// RENAME_NOREPLACE nor a second name for a file, and sshfs shows a second name under a number
// of its own. Each reply is checked against what the disk holds (for sshfs, the server's folder).
#include "util/entry_at.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

struct Mount {
  const char* kind;
  std::function<std::unique_ptr<FuseMount>()> make;
};

void PrintTo(const Mount& mount, std::ostream* out) { *out << mount.kind; }

class RenameOnMounts : public ::testing::TestWithParam<Mount> {};

// Where the disk shows the mount's entries: the server's own folder for sshfs.
fs::path disk_of(const FuseMount& mount) {
  if (const auto* ssh = dynamic_cast<const SshfsMount*>(&mount)) return ssh->server();
  return mount.path();
}

nlink_t links_of(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_nlink : 0;
}

// A file renames within its folder and moves into another; a taken name answers EEXIST and
// both files stay as they were.
TEST_P(RenameOnMounts, AFileRenamesAndMovesAndATakenNameIsNeverReplaced) {
  struct Case {
    const char* from;
    const char* to;
    std::string reply;  // "" for a move done
  };
  const Case cases[] = {
      {"w/r.md", "w/r2.md", ""},
      {"w/r.md", "w/sub/r.md", ""},
      {"w/r.md", "w/other.md", "File exists (os error 17)"},
  };
  const auto mount = GetParam().make();
  if (!mount->skip_reason().empty()) GTEST_SKIP() << mount->skip_reason();
  const fs::path disk = disk_of(*mount);
  for (const auto& c : cases) {
    fs::create_directories(mount->path() / "w" / "sub");
    write_file(mount->path() / c.from, "mine");
    write_file(mount->path() / "w" / "other.md", "theirs");
    const auto moved = rename_no_replace_at(AT_FDCWD, (mount->path() / c.from).c_str(), AT_FDCWD,
                                            (mount->path() / c.to).c_str());
    const std::string where = std::string(c.from) + " -> " + c.to;
    EXPECT_EQ(moved ? "" : moved.error().message, c.reply) << where;
    EXPECT_EQ(read_file(disk / "w" / "other.md"), "theirs") << where;
    if (c.reply.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(disk / c.from))) << where;
      EXPECT_EQ(read_file(disk / c.to), "mine") << where;
      // One name for the file, as a rename leaves it: no second name kept behind.
      EXPECT_EQ(links_of(disk / c.to), 1u) << where;
    } else {
      EXPECT_EQ(read_file(disk / c.from), "mine") << where;
    }
    fs::remove_all(mount->path() / "w");
  }
}

// A name FAT cannot store: its FUSE driver drops the source of a rename to it, so the move is
// refused by the claim before anything moves, with the driver's own error, and the file keeps
// its name and bytes.
TEST(RenameOnFat, ANameFatRefusesKeepsTheSource) {
  FatMount fat;
  if (!fat.skip_reason().empty()) GTEST_SKIP() << fat.skip_reason();
  fs::create_directories(fat.path() / "usb");
  write_file(fat.path() / "usb" / "other.md", "mine");
  const auto moved = rename_no_replace_at(AT_FDCWD, (fat.path() / "usb" / "other.md").c_str(), AT_FDCWD,
                                          (fat.path() / "usb" / "bad:name?.md").c_str());
  ASSERT_FALSE(moved);
  // The same answer as a plain create of that name gets.
  const int made = ::open((fat.path() / "usb" / "bad:name?.md").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const int refusal = errno;
  ASSERT_LT(made, 0);
  EXPECT_EQ(moved.error().message, os_error_text(refusal));
  EXPECT_EQ(read_file(fat.path() / "usb" / "other.md"), "mine");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fat.path() / "usb")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"other.md"});
}

INSTANTIATE_TEST_SUITE_P(Mounts, RenameOnMounts,
                         ::testing::Values(Mount{"Fat", [] { return std::make_unique<FatMount>(); }},
                                           Mount{"Exfat", [] { return std::make_unique<ExfatMount>(); }},
                                           Mount{"Sshfs", [] { return std::make_unique<SshfsMount>(); }}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace torvane::testing
