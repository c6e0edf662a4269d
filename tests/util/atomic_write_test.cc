#include "util/entry_at.h"
#include "util/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/folder_names.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace torvane {
namespace {

// The folder opened as the data folder opens its own (O_PATH).
UniqueFd open_folder_fd(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(TempFilePath, NamesTheTargetThePidAndTheCounter) {
  struct Case {
    const char* target;
    std::uint64_t counter;
    const char* expected;
  };
  const Case cases[] = {
      {"/data/notes.json", 0, "/data/.notes.json.tmp-4242-0"},
      {"/data/notes.json", 1, "/data/.notes.json.tmp-4242-1"},
      {"relative.txt", 7, ".relative.txt.tmp-4242-7"},
      {"/data/bad\xff.md", 2, "/data/.bad\xef\xbf\xbd.md.tmp-4242-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_file_path(c.target, 4242, c.counter).native(), c.expected) << c.target;
  }
}

// Cut to fit one name's limit, the temp name stays hidden and keeps the ending the clean-up
// knows; a character is never split.
TEST(TempFilePath, ALongNameIsCutToFitTheLimitOfOneName) {
  struct Case {
    std::string name;
    std::size_t kept;  // bytes of the name left in the temp name
  };
  const std::string ending = ".tmp-4242-17";
  const std::size_t room = kMaxNameBytes - 1 - ending.size();
  const Case cases[] = {
      {std::string(room, 'n'), room},
      {std::string(room + 1, 'n'), room},
      {std::string(250, 'n') + ".md", room},
      {std::string(255, 'n'), room},
      {std::string(room - 1, 'n') + "\xc3\xa9", room - 1},  // "é" would pass the limit by one byte
  };
  for (const auto& c : cases) {
    const std::string made = temp_file_path(fs::path("/data") / c.name, 4242, 17).filename().native();
    EXPECT_LE(made.size(), kMaxNameBytes) << c.name.size();
    EXPECT_EQ(made, "." + c.name.substr(0, c.kept) + ending) << c.name.size();
  }
}

// Every atomic writer saves a file whose name is as long as a name may be.
TEST(WriteFileAtomic, NamesUpToTheLimitAreSaved) {
  for (const std::size_t length : {std::size_t{246}, std::size_t{250}, kMaxNameBytes}) {
    TempDir dir;
    const std::string name = std::string(length - 3, 'n') + ".md";
    const UniqueFd folder = open_folder_fd(dir.path());
    auto by_path = write_file_atomic(dir / name, "by path", WriteMode::Private);
    ASSERT_TRUE(by_path) << length << ": " << by_path.error().message;
    EXPECT_EQ(read_file(dir / name), "by path");
    auto at_folder = write_file_atomic_at(folder.get(), name, "at folder", WriteMode::KeepAttributes);
    ASSERT_TRUE(at_folder) << length << ": " << at_folder.error().message;
    EXPECT_EQ(read_file(dir / name), "at folder");
    auto with_writer = write_file_atomic_with_at(folder.get(), name, WriteMode::KeepAttributes,
                                                 [](int fd) -> Result<void> {
                                                   EXPECT_EQ(::write(fd, "filled", 6), 6);
                                                   return {};
                                                 });
    ASSERT_TRUE(with_writer) << length << ": " << with_writer.error().message;
    EXPECT_EQ(read_file(dir / name), "filled");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  }
}

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "notes.json";
  ASSERT_TRUE(write_file_atomic(target, "first", WriteMode::Private));
  ASSERT_TRUE(write_file_atomic(target, "second", WriteMode::Private));
  EXPECT_EQ(read_file(target), "second");
  ASSERT_TRUE(write_file_atomic(target, "", WriteMode::Private));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.json"});
}

TEST(WriteFileAtomic, EachCallTakesTheNextCounterValue) {
  TempDir dir;
  const auto before = TEMP_FILE_COUNTER.load();
  ASSERT_TRUE(write_file_atomic(dir / "a", "x", WriteMode::Private));
  ASSERT_TRUE(write_file_atomic(dir / "b", "y", WriteMode::Private));
  EXPECT_EQ(TEMP_FILE_COUNTER.load(), before + 2);
}

TEST(WriteFileAtomic, MissingFolderFailsWithNotFoundAndCreatesNothing) {
  TempDir dir;
  auto result = write_file_atomic(dir / "absent" / "file.json", "x", WriteMode::Private);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, ENOENT);
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileAtomic, RenameOntoAFolderFailsAndRemovesTheTemporaryFile) {
  TempDir dir;
  const auto target = dir / "folder";
  fs::create_directory(target);
  write_file(target / "inside", "kept");
  auto result = write_file_atomic(target, "x", WriteMode::Private);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_code, EISDIR);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
  EXPECT_EQ(read_file(target / "inside"), "kept");
}

// A taken name may be an earlier run's leftover or a live write of a same-id process in another
// id namespace: it is skipped and left as it is, up to the bound.
TEST(WriteFileAtomic, TakenTemporaryNamesAreSkippedAndLeftAlone) {
  for (const int taken : {1, 3, kTempNameAttempts - 1, kTempNameAttempts}) {
    TempDir dir;
    const auto target = dir / "notes.json";
    std::vector<fs::path> leftovers;
    const std::uint64_t next = TEMP_FILE_COUNTER.load();
    for (int i = 0; i < taken; ++i) {
      leftovers.push_back(temp_file_path(target, ::getpid(), next + i));
      write_file(leftovers.back(), "stale");
    }
    auto result = write_file_atomic(target, "x", WriteMode::Private);
    if (taken < kTempNameAttempts) {
      ASSERT_TRUE(result) << taken << ": " << result.error().message;
      EXPECT_EQ(read_file(target), "x");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().os_code, EEXIST);
      EXPECT_FALSE(fs::exists(target));
    }
    for (const auto& leftover : leftovers) EXPECT_EQ(read_file(leftover), "stale") << leftover;
    EXPECT_EQ(names_in(dir.path()).size(), leftovers.size() + (taken < kTempNameAttempts ? 1 : 0));
  }
}

TEST(WriteFileAtomic, ModesSetThePermissionBits) {
  UmaskGuard umask(022);
  TempDir dir;
  struct Case {
    WriteMode mode;
    mode_t existing;  // 0: no file before the write
    mode_t expected;
  };
  const Case cases[] = {
      {WriteMode::Private, 0, 0600},
      {WriteMode::Private, 0644, 0600},  // an existing looser file is tightened
      {WriteMode::Private, 0666, 0600},
      {WriteMode::KeepAttributes, 0, 0644},
      {WriteMode::KeepAttributes, 0444, 0444},
      {WriteMode::KeepAttributes, 0750, 0750},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto target = dir / ("file" + std::to_string(index++));
    if (c.existing != 0) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), c.existing), 0);
    }
    ASSERT_TRUE(write_file_atomic(target, "new", c.mode));
    EXPECT_EQ(mode_of(target), c.expected) << target;
    EXPECT_EQ(read_file(target), "new");
  }
}

// The final name is never resolved, in either mode: a link there, live or dangling, is replaced
// by the file and what it points to is left alone. (A user's file behind a link is written at
// its target because the gate's checked path already names that target.)
TEST(WriteFileAtomic, ALinkAtTheTargetIsReplacedItself) {
  for (const WriteMode mode : {WriteMode::Private, WriteMode::KeepAttributes}) {
    TempDir dir;
    write_file(dir / "real.md", "old");
    fs::create_symlink("real.md", dir / "link.md");
    fs::create_symlink("later.md", dir / "dangling.md");
    ASSERT_TRUE(write_file_atomic(dir / "link.md", "new", mode));
    ASSERT_TRUE(write_file_atomic(dir / "dangling.md", "made", mode));
    for (const char* name : {"link.md", "dangling.md"}) EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(read_file(dir / "link.md"), "new");
    EXPECT_EQ(read_file(dir / "real.md"), "old");
    EXPECT_FALSE(fs::exists(dir / "later.md"));
  }
}

// Root ignores permissions, so the refused write runs in a child that drops to an unprivileged user.
TEST(WriteFileAtomic, AFolderWithoutWriteAccessIsRefused) {
  TempDir dir;
  const auto locked = dir / "locked";
  fs::create_directory(locked);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(100);
    }
    auto result = write_file_atomic(locked / "file", "x", WriteMode::Private);
    ::_exit(result ? 0 : (result.error().os_code == EACCES ? 13 : 101));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 13);
  EXPECT_TRUE(names_in(locked).empty());
}

TEST(WriteFileAtomic, ConcurrentWritersToOneTargetLeaveOneWholeContent) {
  TempDir dir;
  const auto target = dir / "shared.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const std::string content(4096, static_cast<char>('a' + i));
      for (int round = 0; round < 25; ++round) {
        if (!write_file_atomic(target, content, WriteMode::Private)) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  const auto content = read_file(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

pid_t finished_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Where the file system has anonymous files the one being written has no name, so a crash
// meanwhile leaves nothing beside the target; elsewhere it is one hidden temp file.
TEST(WriteFileAtomicWith, TheWriterFillsAndRereadsTheTempFileThatBecomesTheTarget) {
  const struct {
    const char* name;
    std::vector<testing::Refusal> refused;
    std::size_t names_during;
  } file_systems[] = {{"anonymous files", {}, 1}, {"no anonymous files", testing::kNoAnonymousFiles, 2}};
  for (const auto& file_system : file_systems) {
    TempDir dir;
    const auto target = dir / "out.pdf";
    write_file(target, "old");
    ::chmod(target.c_str(), 0640);
    std::vector<std::string> seen_during;
    std::string read_back;
    Result<void> written;
    auto save = [&] {
      const UniqueFd folder = open_folder_fd(dir.path());
      written = write_file_atomic_with_at(folder.get(), "out.pdf", WriteMode::KeepAttributes, [&](int fd) -> Result<void> {
        seen_during = names_in(dir.path());
        if (::write(fd, "hello world", 11) != 11) return fail_os(errno);
        if (::pwrite(fd, "W", 1, 6) != 1) return fail_os(errno);  // written in place, as the signature fill does
        char back[5] = {};
        if (::pread(fd, back, 5, 0) != 5) return fail_os(errno);
        read_back.assign(back, 5);
        return {};
      });
    };
    if (file_system.refused.empty()) {
      save();
    } else {
      ASSERT_TRUE(testing::with_refused_calls(file_system.refused, save));
    }
    ASSERT_TRUE(written) << file_system.name << ": " << written.error().message;
    EXPECT_EQ(read_back, "hello") << file_system.name;
    EXPECT_EQ(read_file(target), "hello World") << file_system.name;
    EXPECT_EQ(mode_of(target), 0640u) << file_system.name;
    EXPECT_EQ(seen_during.size(), file_system.names_during) << file_system.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.pdf"}) << file_system.name;
  }
}

TEST(WriteFileAtomicWith, AFailingWriterLeavesTheTargetAndNoTempFile) {
  TempDir dir;
  const auto target = dir / "out.pdf";
  write_file(target, "old");
  const UniqueFd folder = open_folder_fd(dir.path());
  auto written = write_file_atomic_with_at(folder.get(), "out.pdf", WriteMode::KeepAttributes, [](int fd) -> Result<void> {
    EXPECT_EQ(::write(fd, "partial", 7), 7);
    return fail("The PDF has no pages.");
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "The PDF has no pages.");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.pdf"});
}

TEST(RemoveStaleTempFiles, RemovesOnlyWhatDeadWritersLeft) {
  TempDir data;
  const pid_t dead = finished_process();
  const std::string live = std::to_string(::getppid());  // another process that runs
  std::filesystem::create_directories(data / "tabs");
  const struct {
    std::filesystem::path path;
    bool removed;
  } files[] = {
      {data / (".settings.json.tmp-" + std::to_string(dead) + "-3"), true},
      {data / "tabs" / (".t1.json.tmp-" + std::to_string(dead) + "-0"), true},
      {data / (".trust.json.tmp-" + live + "-1"), false},  // its writer still runs
      {data / ("settings.json.tmp-" + std::to_string(dead) + "-3"), false},  // not hidden: not ours
      {data / (".notes.tmp-" + std::to_string(dead) + "-x"), false},
      {data / "settings.json", false},
  };
  for (const auto& file : files) write_file(file.path, "bytes");
  EXPECT_EQ(remove_stale_temp_files_at(open_folder_fd(data.path()).get()), 2u);
  for (const auto& file : files) {
    EXPECT_EQ(std::filesystem::exists(file.path), !file.removed) << file.path;
  }
}

// Writes each of the files and takes the lock of those marked locked, as a running writer holds it.
template <class Files>
void write_and_lock(const Files& files, std::vector<UniqueFd>& locks) {
  for (const auto& file : files) {
    write_file(file.path, "bytes");
    if (!file.locked) continue;
    locks.emplace_back(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back().get(), LOCK_EX), 0);
  }
}

// This process's own id on a temp file at start-up is an earlier run's (ids repeat under a new
// id namespace), unless a writer holds its lock: a same-id writer of another namespace may be
// in the middle of its write.
TEST(RemoveStaleTempFiles, TellsAnEarlierRunOfTheSameIdFromALockedWrite) {
  TempDir data;
  const std::string own = std::to_string(::getpid());
  const std::string dead = std::to_string(finished_process());
  const struct {
    std::filesystem::path path;
    bool locked;
    bool removed;
  } files[] = {
      {data / (".session_index.json.tmp-" + own + "-0"), false, true},
      {data / (".categories.json.tmp-" + own + "-1"), true, false},
      {data / (".settings.json.tmp-" + dead + "-2"), true, false},
      // A name cut to fit the limit keeps the ending the clean-up knows.
      {temp_file_path(data / std::string(255, 'n'), finished_process(), 3), false, true},
  };
  std::vector<UniqueFd> locks;
  write_and_lock(files, locks);
  EXPECT_EQ(remove_stale_temp_files_at(open_folder_fd(data.path()).get()), 2u);
  for (const auto& file : files) {
    EXPECT_EQ(std::filesystem::exists(file.path), !file.removed) << file.path;
  }
}

// A save of a user's file first removes what killed saves of that very file left beside it:
// only names of the temps' form, only of a writer that no longer runs, and never one whose lock
// a writer holds (a writer in another id namespace may look dead by its id).
TEST(WriteFileAtomic, ASaveOfAUserFileRemovesTheTempsDeadWritersLeftBesideIt) {
  TempDir dir;
  const std::string dead = std::to_string(finished_process());
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::string long_name = std::string(250, 'n') + ".md";
  const struct {
    fs::path path;
    bool locked;
    bool removed;
  } files[] = {
      {dir / (".doc.md.tmp-" + dead + "-1"), false, true},
      {temp_file_path(dir / long_name, finished_process(), 2), false, false},  // another file's
      {dir / (".doc.md.tmp-" + live + "-3"), false, false},                    // its writer runs
      {dir / (".doc.md.tmp-" + dead + "-4"), true, false},                     // a writer holds it
      {dir / (".doc.md.tmp-" + own + "-5"), false, false},                     // this process's writers may
      {dir / (".other.md.tmp-" + dead + "-6"), false, false},                  // another file's
      {dir / ("doc.md.tmp-" + dead + "-7"), false, false},                     // not hidden: not ours
      {dir / (".doc.md.tmp-" + dead), false, false},                           // not the form
  };
  std::vector<UniqueFd> locks;
  write_and_lock(files, locks);
  const UniqueFd folder = open_folder_fd(dir.path());
  ASSERT_TRUE(write_file_atomic_at(folder.get(), "doc.md", "new", WriteMode::KeepAttributes));
  for (const auto& file : files) EXPECT_EQ(fs::exists(file.path), !file.removed) << file.path;
  // A temp of a name cut to fit is known by the start it kept.
  ASSERT_TRUE(write_file_atomic_at(folder.get(), long_name, "new", WriteMode::KeepAttributes));
  EXPECT_FALSE(fs::exists(files[1].path));
  EXPECT_EQ(read_file(dir / "doc.md"), "new");
}

}  // namespace
}  // namespace torvane
