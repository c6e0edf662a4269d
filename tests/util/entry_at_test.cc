#include "util/entry_at.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// dir/{file (text "mine"), other (text "theirs"), link -> nowhere, folder/{inner}, empty/}.
void lay_out(const fs::path& dir) {
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "empty");
  write_file(dir / "file", "mine");
  write_file(dir / "other", "theirs");
  write_file(dir / "folder" / "inner", "inner");
  fs::create_symlink("nowhere", dir / "link");
}

ino_t inode(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The file systems a move meets: one that knows RENAME_NOREPLACE, one that does not, and one
// that offers no second name for a file either (exFAT, SMB).
struct FileSystem {
  const char* name;
  std::vector<Refusal> refused;
};
const FileSystem kFileSystems[] = {
    {"", {}},
    {" (flag unknown)", kNoReplaceUnknown},
    {" (flag unknown, no links)", kNoLinksNoReplace},
};

bool run_on(const FileSystem& file_system, const std::function<void()>& body) {
  if (file_system.refused.empty()) {
    body();
    return true;
  }
  return with_refused_calls(file_system.refused, body);
}

// The same moves on each of them: a free name takes the entry itself (the same inode, a link
// as a link), a taken one answers EEXIST and both entries stay as they were.
TEST(RenameNoReplace, MovesToAFreeNameAndNeverReplacesATakenOne) {
  struct Case {
    const char* from;
    const char* to;
    std::string reply;  // "" for a move done
  };
  const Case cases[] = {
      {"file", "moved", ""},
      {"link", "moved", ""},
      {"folder", "moved", ""},
      {"file", "other", "File exists (os error 17)"},
      {"file", "link", "File exists (os error 17)"},
      {"file", "empty", "File exists (os error 17)"},
      {"link", "other", "File exists (os error 17)"},
      // Where the flag is unknown a plain rename would put the folder in the empty one's place.
      {"folder", "empty", "File exists (os error 17)"},
      {"empty", "folder", "File exists (os error 17)"},
      {"folder", "folder/below", "Invalid argument (os error 22)"},
      {"missing", "moved", "No such file or directory (os error 2)"},
  };
  for (const auto& file_system : kFileSystems) {
    for (const auto& c : cases) {
      TempDir scratch;
      const fs::path dir = scratch.path();
      lay_out(dir);
      const ino_t before = inode(dir / c.from);
      const std::string to_before = fs::is_regular_file(fs::symlink_status(dir / c.to)) ? read_file(dir / c.to) : "";
      std::string reply = "<not run>";
      auto move = [&] {
        auto moved = rename_no_replace_at(AT_FDCWD, (dir / c.from).c_str(), AT_FDCWD, (dir / c.to).c_str());
        reply = moved ? "" : moved.error().message;
      };
      ASSERT_TRUE(run_on(file_system, move));
      const std::string where = std::string(c.from) + " -> " + c.to + file_system.name;
      EXPECT_EQ(reply, c.reply) << where;
      if (c.reply.empty()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.from))) << where;
        EXPECT_EQ(inode(dir / c.to), before) << where;
      } else {
        EXPECT_EQ(inode(dir / c.from), before) << where;
        if (!to_before.empty()) {
          EXPECT_EQ(read_file(dir / c.to), to_before) << where;
        }
      }
      // Nothing else appeared or went: no claim or second name is left behind.
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
      EXPECT_EQ(entries, 5u) << where;
      EXPECT_EQ(read_file(dir / (c.reply.empty() && std::string(c.from) == "folder" ? "moved" : "folder") / "inner"), "inner")
          << where;
    }
  }
  // A moved file keeps one name, as a rename leaves it; a moved link still says where it points.
  for (const auto& file_system : kFileSystems) {
    TempDir scratch;
    lay_out(scratch.path());
    auto move = [&] {
      (void)rename_no_replace_at(AT_FDCWD, (scratch / "file").c_str(), AT_FDCWD, (scratch / "f2").c_str());
      (void)rename_no_replace_at(AT_FDCWD, (scratch / "link").c_str(), AT_FDCWD, (scratch / "l2").c_str());
    };
    ASSERT_TRUE(run_on(file_system, move));
    EXPECT_EQ(fs::hard_link_count(scratch / "f2"), 1u);
    EXPECT_EQ(read_file(scratch / "f2"), "mine");
    EXPECT_EQ(fs::read_symlink(scratch / "l2"), "nowhere");
  }
}

// Where the flag is unknown the file moves by a second name. When that name cannot be looked at
// after the link, the move is not known to have happened: it fails, and the file keeps its old
// name alone.
TEST(RenameNoReplace, AMoveByLinkThatCannotSeeItsNewNameFailsWhole) {
  TempDir scratch;
  lay_out(scratch.path());
  const ino_t before = inode(scratch / "file");
  std::string reply = "<not run>";
  bool answered = false;
  auto move = [&] {
    // Calls 0 and 1: the source's look before the link, the new name's after it.
    answered = with_answered_calls(
        SYS_newfstatat, [](int call) { return call == 1 ? EIO : 0; },
        [&] {
          auto moved = rename_no_replace_at(AT_FDCWD, (scratch / "file").c_str(), AT_FDCWD, (scratch / "moved").c_str());
          reply = moved ? "" : moved.error().message;
        });
  };
  ASSERT_TRUE(with_no_replace(false, move));
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply, "Input/output error (os error 5)");
  EXPECT_EQ(inode(scratch / "file"), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "moved")));
  EXPECT_EQ(fs::hard_link_count(scratch / "file"), 1u);
}

// A line goes at the end of what is there, on a line of its own, through a link to the file;
// anything but a regular file is refused before a byte is written (a FIFO without waiting).
TEST(AppendLine, GoesOnALineOfItsOwnAtTheEnd) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: appended
    std::string after;  // the file's bytes then
  };
  const std::vector<Case> cases = {
      {"an empty file", [](const fs::path& f) { write_file(f, ""); }, "", "new\n"},
      {"a file ending with a line break", [](const fs::path& f) { write_file(f, "a\n"); }, "", "a\nnew\n"},
      {"a file whose last line has no break", [](const fs::path& f) { write_file(f, "a\r"); }, "", "a\r\nnew\n"},
      {"a link to a file",
       [](const fs::path& f) {
         write_file(f.parent_path() / "target", "t\n");
         fs::create_symlink("target", f);
       },
       "", "t\nnew\n"},
      {"no file", [](const fs::path&) {}, "No such file or directory (os error 2)", ""},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "Is a directory (os error 21)", ""},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "Invalid argument (os error 22)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const fs::path file = scratch / "list";
    c.make(file);
    auto appended = append_line_at(AT_FDCWD, file.c_str(), "new\n");
    EXPECT_EQ(appended ? "" : appended.error().message, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_file(file), c.after);
    }
  }
}

// Where only a plain rename is left (FAT, exFAT, SMB), the move claims the new name first, made
// exclusively: a file another program makes in the name meanwhile, as exclusively, finds it
// taken and is never replaced, and the move goes over its own claim.
TEST(RenameNoReplace, APlainRenameGoesOnlyOverItsOwnClaim) {
  TempDir scratch;
  lay_out(scratch.path());
  const ino_t before = inode(scratch / "file");
  std::string reply = "<not run>";
  bool theirs_made = false;
  bool answered = false;
  ASSERT_TRUE(with_refused_calls(kNoLinksNoReplace, [&] {
    // The other program comes just before the rename.
    answered = with_answered_calls(
        SYS_renameat, [&](int) {
          const int fd = ::open((scratch / "moved").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            theirs_made = ::write(fd, "theirs", 6) == 6;
            ::close(fd);
          }
          return 0;
        },
        [&] {
          auto moved = rename_no_replace_at(AT_FDCWD, (scratch / "file").c_str(), AT_FDCWD, (scratch / "moved").c_str());
          reply = moved ? "" : moved.error().message;
        });
  }));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(theirs_made);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(inode(scratch / "moved"), before);
  EXPECT_EQ(read_file(scratch / "moved"), "mine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "file")));
}

// A name the file system refuses is refused by the claim, before anything moves; a rename that
// fails over the claim takes the claim away again. Either way the source keeps its name.
TEST(RenameNoReplace, ARefusedClaimOrRenameLeavesTheSourceAndNoClaim) {
  struct Case {
    const char* label;
    Refusal refused;
    std::string reply;
  };
  const Case cases[] = {
      {"name refused", {SYS_openat, 2, O_CREAT, EINVAL}, "Invalid argument (os error 22)"},
      {"rename refused", {SYS_renameat, 0, 0, EACCES}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    lay_out(scratch.path());
    std::vector<Refusal> refused = kNoLinksNoReplace;
    refused.push_back(c.refused);
    std::string reply = "<not run>";
    ASSERT_TRUE(with_refused_calls(refused, [&] {
      auto moved = rename_no_replace_at(AT_FDCWD, (scratch / "file").c_str(), AT_FDCWD, (scratch / "moved").c_str());
      reply = moved ? "" : moved.error().message;
    }));
    EXPECT_EQ(reply, c.reply) << c.label;
    EXPECT_EQ(read_file(scratch / "file"), "mine") << c.label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "moved"))) << c.label;
  }
}

}  // namespace
}  // namespace torvane::testing
