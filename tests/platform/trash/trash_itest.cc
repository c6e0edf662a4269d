// The trash through the driver process, checked by an outside reader of its info files. The fixtures live under the real
// home folder: /tmp is a tmpfs on many machines, and GIO refuses to trash there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <stdio.h>

#include "core/home_folder.h"
#include "platform/trash/trash.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "support/refused_calls.h"
#include "support/scoped_env.h"
#include "support/trash_listing.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// A uniquely named folder under the home folder that lives as long as the object and is removed
// with its contents, including trashes the tests make inside it.
class HomeBackedDir {
 public:
  // Without HOME the folder goes under /root. mkdtemp fills in the X's in place, so the pattern
  // holds the real name afterwards.
  HomeBackedDir() {
    const char* home = std::getenv("HOME");
    std::string pattern = std::string(home != nullptr ? home : "/root") + "/.torvane-trash-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Links in the home path are resolved here, because the tests compare this path as text with
    // the paths recorded in the trash.
    path_ = fs::canonical(pattern);
  }
  ~HomeBackedDir() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sends three deletions through one driver process. The link must be moved as a link, so the
// folder it points to keeps its file, and a second request for note.md must fail because the first
// already moved it.
TEST(Trash, AFileAndALinkGoToTheTrashAndTheLinkTargetStays) {
  HomeBackedDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path data = scratch.path() / "data";
  const fs::path root = home / "linked";
  fs::create_directories(root / "target");
  fs::create_directories(data);
  write_file(root / "note.md", "n");
  write_file(root / "target" / "keep.md", "k");
  fs::create_directory_symlink(root / "target", root / "link");

  auto args = [&](const char* name) {
    return "{\"cmd\":\"folder_delete\",\"args\":{\"root\":\"" + root.string() + "\",\"rel\":[\"" + name +
           "\"],\"permanent\":false}}";
  };
  // XDG_DATA_HOME puts the home trash at data/Trash inside the scratch folder, so the user's own
  // trash is left alone.
  const auto run = run_driver({args("note.md"), args("link"), args("note.md")},
                              {{"HOME", home.string()},
                               {"XDG_DATA_HOME", data.string()},
                               {"APPDATA", (scratch.path() / "appdata").string()},
                               {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], "{\"ok\":true}");
  EXPECT_EQ(run.lines[1], "{\"ok\":true}");
  EXPECT_EQ(run.lines[2], "{\"error\":\"note.md: No such file or directory (os error 2)\"}");
  // symlink_status looks at the entry itself; a plain exists would follow a link and call it gone
  // when only its target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "note.md")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(read_file(root / "target" / "keep.md"), "k");

  const std::string listed = list_trash(data / "Trash", "/").value_or("<the trash could not be read>");
  EXPECT_NE(listed.find((root / "note.md").string()), std::string::npos) << listed;
  EXPECT_NE(listed.find((root / "link").string()), std::string::npos) << listed;
  // The trash holds the link itself, not a copy of the folder behind it.
  EXPECT_TRUE(fs::is_symlink(data / "Trash" / "files" / "link"));
}

// When the trash refuses a file, the reply carries the trash's message after a fixed prefix and
// the file stays where it was. It is not deleted for good instead.
TEST(Trash, ARefusalOfTheTrashIsTheTrashsOwnText) {
  // /dev/shm is a system-internal mount: GIO has no trash for it.
  std::string pattern = "/dev/shm/torvane-trash-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path root(pattern);
  write_file(root / "f.md", "f");
  HomeBackedDir scratch;
  const auto run = run_driver({"{\"dialog\":\"Allow folder\"}",
                               "{\"cmd\":\"folder_delete\",\"args\":{\"root\":\"" + root.string() +
                                   "\",\"rel\":[\"f.md\"],\"permanent\":false}}"},
                              {{"HOME", (scratch.path() / "home").string()},
                               {"XDG_DATA_HOME", (scratch.path() / "data").string()},
                               {"APPDATA", (scratch.path() / "appdata").string()},
                               {"TORVANE_NO_KEYRING", "1"}});
  // The driver's output can hold other lines than replies, so the last ok or error line is kept.
  // With none the string stays empty and the check below fails.
  std::string reply;
  for (const auto& line : run.lines) {
    if (line.starts_with("{\"ok\"") || line.starts_with("{\"error\"")) reply = line;
  }
  EXPECT_TRUE(reply.starts_with("{\"error\":\"Couldn't move to Trash: ")) << reply;
  EXPECT_TRUE(fs::exists(root / "f.md"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// The folder is named by an open descriptor, not by its path. After the swap the old path leads to
// outside, so a move that looked up the path again would take the wrong f.md.
TEST(Trash, TheEntryTrashedIsTheOneInTheOpenFolderEvenAfterASwap) {
  HomeBackedDir scratch;
  const fs::path data = scratch.path() / "data";
  ScopedEnv xdg("XDG_DATA_HOME", data.string());
  const fs::path root = scratch.path() / "root";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(root / "real");
  fs::create_directories(outside);
  write_file(root / "real" / "f.md", "inside");
  write_file(outside / "f.md", "outside");
  fs::create_directory_symlink(outside, root / "alt");

  const int folder = ::open((root / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Both names change places in one step: real is now the link to outside, and alt is the folder
  // the descriptor still refers to.
  ASSERT_EQ(::renameat2(AT_FDCWD, (root / "real").c_str(), AT_FDCWD, (root / "alt").c_str(), RENAME_EXCHANGE), 0);
  ASSERT_TRUE(move_to_trash_at(folder, "f.md", HomeFolder::from_environment().data_home()));
  // Written through the folder's new name, this puts a second f.md in the same open folder, so the
  // next move meets a name already used in the trash.
  write_file(root / "alt" / "f.md", "second");
  ASSERT_TRUE(move_to_trash_at(folder, "f.md", HomeFolder::from_environment().data_home()));
  ::close(folder);

  EXPECT_EQ(read_file(outside / "f.md"), "outside");
  EXPECT_EQ(read_file(data / "Trash" / "files" / "f.md"), "inside");
  // The name f.md was taken by the first move, so the second entry gets the suffix .2 and the
  // first keeps its content.
  EXPECT_EQ(read_file(data / "Trash" / "files" / "f.md.2"), "second");
  // Recorded where the folder is now: its old name is the link.
  const std::string info = read_file(data / "Trash" / "info" / "f.md.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (root / "alt" / "f.md").string() + "\nDeletionDate=")) << info;
  const std::string listed = list_trash(data / "Trash", "/").value_or("<the trash could not be read>");
  std::size_t ours = 0;
  // Counts each mention of the root in the listing. Two are expected, one for each move, so a lost
  // or doubled entry shows up.
  for (std::size_t at = listed.find(root.string()); at != std::string::npos;
       at = listed.find(root.string(), at + 1)) {
    ++ours;
  }
  EXPECT_EQ(ours, 2u) << listed;
  EXPECT_NE(listed.find((root / "alt" / "f.md").string()), std::string::npos) << listed;
}

// Without RENAME_NOREPLACE, and also without hard links (FAT under FUSE): nothing already in
// the trash is replaced, and every entry is recorded under the name it went to.
TEST(Trash, NothingInTheTrashIsReplacedOnAFileSystemWithoutNoReplace) {
  // The same steps run under two sets of refused system calls, the second also without hard links,
  // so both fallbacks must give the same names and contents.
  const struct {
    const char* what;
    const std::vector<Refusal>& refused;
  } cases[] = {{"no RENAME_NOREPLACE", kNoReplaceUnknown}, {"no RENAME_NOREPLACE, no links", kNoLinksNoReplace}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HomeBackedDir scratch;
    const fs::path data = scratch.path() / "data";
    ScopedEnv xdg("XDG_DATA_HOME", data.string());
    const fs::path root = scratch.path() / "root";
    const fs::path files = data / "Trash" / "files";
    fs::create_directories(root);
    fs::create_directories(data / "Trash" / "info");
    fs::create_directories(files / "d");
    // Entries without an info file: the info names are free, the entries' are not.
    write_file(files / "f.md", "orphan");
    // A folder with content as well as a file, since a folder cannot be hard linked and its name
    // must be claimed in another way.
    write_file(files / "d" / "in", "orphan");

    const int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::string replies;
    ASSERT_TRUE(with_refused_calls(c.refused, [&] {
      // Two rounds make the same names again, so the second round meets the orphans and also what
      // the first round left in the trash.
      for (const char* text : {"first", "second"}) {
        write_file(root / "f.md", text);
        fs::create_directories(root / "d");
        write_file(root / "d" / "in", text);
        for (const char* name : {"f.md", "d"}) {
          auto trashed = move_to_trash_at(folder, name, HomeFolder::from_environment().data_home());
          // Errors are gathered as text and compared once the refusals are over, so a failing move
          // shows its message and its place among the four.
          replies += trashed ? "ok " : trashed.error().message + " ";
        }
      }
    }));
    ::close(folder);
    EXPECT_EQ(replies, "ok ok ok ok ");
    EXPECT_FALSE(fs::exists(root / "f.md"));
    EXPECT_FALSE(fs::exists(root / "d"));
    for (const char* name : {"f.md", "d/in"}) {
      EXPECT_EQ(read_file(files / name), "orphan") << name;
    }
    // The orphan holds f.md, so the first round goes to f.md.2, and the second, finding both
    // taken, to f.md.3. The folder d is numbered the same way.
    EXPECT_EQ(read_file(files / "f.md.2"), "first");
    EXPECT_EQ(read_file(files / "f.md.3"), "second");
    EXPECT_EQ(read_file(files / "d.2" / "in"), "first");
    EXPECT_EQ(read_file(files / "d.3" / "in"), "second");
    for (const char* name : {"f.md.2", "f.md.3", "d.2", "d.3"}) {
      // Cuts the number off at the last dot: f.md.2 gives f.md and d.3 gives d. The info file is
      // named after the entry in the trash, while its Path keeps the original name.
      const std::string base = std::string(name).substr(0, std::string(name).rfind('.'));
      const std::string info = read_file(data / "Trash" / "info" / (std::string(name) + ".trashinfo"));
      EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (root / base).string() + "\nDeletionDate=")) << info;
    }
  }
}

}  // namespace
}  // namespace torvane::testing
