// While a private file is saved, another user on the machine reads no byte of its new content:
// the temp file is owner-only from its creation, and the target's own bits are set only once
// the bytes are in. The other user is `nobody`, by setpriv, opening the temp file at the moment
// the save is writing it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/entry_at.h"
#include "support/driver.h"
#include "support/temp_dir.h"
#include "util/fd_write.h"
#include "util/unique_fd.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// Whether `nobody` can read `path` (cat's exit status).
bool nobody_reads(const fs::path& path) {
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups cat " + shell_quote(path.string()) +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(PrivateSave, NoOtherUserReadsTheNewBytesOfAPrivateFileWhileItIsSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
  TempDir scratch;
  // A folder others may enter and list, as a home's documents often are.
  const fs::path folder = scratch / "shared";
  fs::create_directories(folder);
  for (fs::path at = folder; at != at.root_path(); at = at.parent_path()) {
    struct stat info{};
    if (::stat(at.c_str(), &info) == 0 && (info.st_mode & 0005) != 0005) ::chmod(at.c_str(), info.st_mode | 0005);
  }
  // The reader can fail only for the temp's mode: a file of the same folder open to others it reads.
  write_file(folder / "open.md", "open");
  ::chmod((folder / "open.md").c_str(), 0644);
  ASSERT_TRUE(nobody_reads(folder / "open.md")) << "the other user cannot reach the folder at all";

  struct Case {
    const char* name;
    mode_t mode;
    bool others_read_after;
  };
  const Case cases[] = {{"private.md", 0600, false}, {"group.md", 0640, false}, {"public.md", 0644, true}};
  for (const Case& c : cases) {
    const fs::path target = folder / c.name;
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool read_while_written = true;
    auto written = write_file_atomic_with_at(folder_fd.get(), c.name, WriteMode::KeepAttributes, [&](int fd) -> Result<void> {
      TV_TRY(write_whole(fd, "the secret, half written"));
      read_while_written = nobody_reads(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      return write_whole(fd, " and done");
    });
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_FALSE(read_while_written) << c.name;
    EXPECT_EQ(read_file(target), "the secret, half written and done") << c.name;
    struct stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(nobody_reads(target), c.others_read_after) << c.name;
  }
}

}  // namespace
}  // namespace torvane::testing
