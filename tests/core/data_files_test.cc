#include "core/data_files.h"
#include "core/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "support/refused_calls.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/io_faults.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// New folders are owner-only; the data folder and the folders below it that an older version
// left open are tightened when the program first writes there, the folders above it not.
TEST(CreateDataFolder, NewAndOpenDataFoldersBecomeOwnerOnly) {
  testing::TempDir scratch;
  const fs::path appdata = scratch / "appdata";
  const fs::path data = appdata / "torvane";
  ASSERT_TRUE(DataFolder(data).folder("tabs").create());
  for (const fs::path& made : {appdata, data, data / "tabs"}) EXPECT_EQ(mode_of(made), 0700u) << made;

  for (const fs::path& open : {appdata, data, data / "tabs"}) ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(data / "other"));
  ASSERT_EQ(::chmod((data / "other").c_str(), 0775), 0);
  const DataFolder folder(data);
  ASSERT_TRUE(folder.folder("tabs").create());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tabs"), 0700u);
  EXPECT_EQ(mode_of(data / "other"), 0775u);  // not on the way to what was written
  EXPECT_EQ(mode_of(appdata), 0755u);         // the user's own folder

  // A folder below is one name within the data folder: nothing outside it is made or changed.
  for (const char* name : {"..", ".", "", "a/b"}) {
    auto made = folder.folder(name).create();
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().os_code, EINVAL) << name;
  }
  EXPECT_EQ(mode_of(appdata), 0755u);
  EXPECT_FALSE(fs::exists(data / "a"));

  // The folder the state was handed is the one tightened, whatever the environment names.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folder_chain(data / "tabs"));
  EXPECT_EQ(mode_of(data), 0755u);
  testing::ScopedEnv env("APPDATA", (scratch / "other").string());
  ASSERT_TRUE(DataFolder(data).create());
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST(MakePrivateFolderChain, AFileInTheWayIsTheSystemsError) {
  testing::TempDir scratch;
  testing::write_file(scratch / "file", "x");
  auto made = make_private_folder_chain(scratch / "file" / "below");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Not a directory (os error 20)");
}

TEST(SetAsideUnreadableFile, KeepsEveryEarlierFileOnAnyFileSystem) {
  for (const bool flag_known : {true, false}) {
    testing::TempDir scratch;
    const DataFolder folder(scratch.path());
    const fs::path file = scratch / "session.json";
    std::string replies;
    auto set_aside_three = [&] {
      for (const char* text : {"1", "2", "3"}) {
        testing::write_file(file, text);
        auto aside = folder.set_aside(file.filename().native());
        replies += aside ? "ok " : aside.error().message + " ";
      }
    };
    ASSERT_TRUE(testing::with_no_replace(flag_known, set_aside_three));
    EXPECT_EQ(replies, "ok ok ok ");
    std::string kept;
    for (const auto& entry : fs::directory_iterator(scratch.path())) kept += testing::read_file(entry.path());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, "123") << (flag_known ? "flag known" : "flag unknown");
  }
}

// The set-aside copies of `file`, with what each holds.
std::vector<std::pair<std::string, std::string>> set_aside_copies(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(file.filename().string() + ".bad-")) continue;
    copies.emplace_back(name, testing::read_file(entry.path()));
  }
  return copies;
}

// A store replaces only what its reader takes; anything else there keeps every byte, under the
// set-aside name, and the new content is written all the same.
TEST(ReplaceDataFile, SetsAsideWhatTheReaderRefusesAndWritesTheNewContent) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool kept;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"readable", std::string("good"), false},
      {"refused", std::string("good but cut"), true},
  };
  for (const Case& c : cases) {
    testing::TempDir scratch;
    const DataFolder folder(scratch.path());
    const fs::path file = scratch / "store.json";
    if (c.before) testing::write_file(file, *c.before);
    auto written = folder.replace(file.filename().native(), "new", [](std::string_view old) { return old == "good"; });
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_EQ(testing::read_file(file), "new") << c.name;
    EXPECT_EQ(mode_of(file), 0600u) << c.name;
    const auto copies = set_aside_copies(file);
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept && c.before) {
      EXPECT_EQ(copies[0].second, *c.before) << c.name;
    }

    auto removed = folder.remove(file.filename().native(), [](std::string_view old) { return old == "new"; });
    ASSERT_TRUE(removed) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(set_aside_copies(file).size(), copies.size()) << c.name;
  }
}

// A store that knows the file sound (read whole when settled and taken, or written by it)
// replaces it without opening it while its stamp holds; a file changed since, even at once
// (within one tick of the clock the file system stamps with), is judged as any other, and kept
// when refused. A file read within a second of a change is not known by its stamp.
TEST(ReplaceDataFile, AFileKnownSoundIsNotReadAgainWhileUnchanged) {
  const auto reads = [](std::string_view old) { return old == "good" || old == "next"; };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // none: left alone
    bool kept;
  };
  const Case cases[] = {
      {"unchanged", nullptr, false},
      {"rewritten, refused", [](const fs::path& file) { testing::write_file(file, "good but cut"); }, true},
      {"replaced, taken",
       [](const fs::path& file) {
         testing::write_file(file.string() + ".other", "good");
         fs::rename(file.string() + ".other", file);
       },
       false},
      {"open to every user", [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0602), 0); }, true},
      {"removed", [](const fs::path& file) { fs::remove(file); }, false},
  };
  testing::TempDir scratch;
  const DataFolder folder(scratch.path());
  auto file_of = [&](const Case& c, bool from_read) {
    return scratch / (std::string(c.name) + (from_read ? " read" : " written"));
  };
  for (const Case& c : cases) testing::write_file(file_of(c, true), "good");
  const DataFileRead fresh = folder.read(file_of(cases[0], true).filename().native());
  ASSERT_EQ(fresh.found, DataFileFound::Bytes);
  EXPECT_FALSE(fresh.settled);
  ::usleep(1'100'000);  // the files read below have settled
  for (const Case& c : cases) {
    for (const bool from_read : {true, false}) {
      const fs::path file = file_of(c, from_read);
      std::optional<FileStamp> known;
      if (from_read) {
        const DataFileRead read = folder.read(file.filename().native());
        ASSERT_EQ(read.found, DataFileFound::Bytes);
        EXPECT_TRUE(read.settled);
        known = read.stamp;
      } else {
        known = folder.replace(file.filename().native(), "good", reads, std::nullopt).value_or(std::nullopt);
        ASSERT_TRUE(known) << c.name;
      }
      if (c.change) c.change(file);
      const std::string before = fs::exists(file) ? testing::read_file(file) : "";
      arm_io_fault(IoStep::Open, 1, EIO);
      auto written = folder.replace(file.filename().native(), "next", reads, known);
      const std::uint64_t opened = io_steps_counted(IoStep::Open);
      disarm_io_faults();
      const std::string label = file.filename().string();
      if (c.change) {
        EXPECT_EQ(opened, 1u) << label;
        ASSERT_FALSE(written) << label;
        EXPECT_EQ(written.error().message, os_error_text(EIO)) << label;
        written = folder.replace(file.filename().native(), "next", reads, known);
      } else {
        EXPECT_EQ(opened, 0u) << label;
      }
      ASSERT_TRUE(written) << label << ": " << written.error().message;
      EXPECT_EQ(testing::read_file(file), "next") << label;
      struct stat status {};
      ASSERT_EQ(::stat(file.c_str(), &status), 0);
      ASSERT_TRUE(*written) << label;
      EXPECT_EQ((*written)->inode, static_cast<std::uint64_t>(status.st_ino)) << label;
      EXPECT_EQ((*written)->size, 4) << label;
      std::vector<std::string> kept;
      for (const auto& [name, bytes] : set_aside_copies(file)) kept.push_back(bytes);
      EXPECT_EQ(kept, c.kept ? std::vector<std::string>{before} : std::vector<std::string>{}) << label;
    }
  }
}

// A folder where the file belongs is nothing a store wrote: it stays, and the write fails on it.
TEST(ReplaceDataFile, AFolderInThePlaceOfTheFileStays) {
  testing::TempDir scratch;
  const DataFolder folder(scratch.path());
  const fs::path file = scratch / "store.json";
  fs::create_directory(file);
  testing::write_file(file / "inside", "kept");
  auto written = folder.replace(file.filename().native(), "new", [](std::string_view) { return false; });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code, EISDIR);
  EXPECT_EQ(testing::read_file(file / "inside"), "kept");
  EXPECT_TRUE(set_aside_copies(file).empty());
}

TEST(RemoveDataFile, SetsAsideWhatTheReaderRefusesInsteadOfRemovingIt) {
  testing::TempDir scratch;
  const DataFolder folder(scratch.path());
  const fs::path file = scratch / "store.json";
  testing::write_file(file, "damaged");
  ASSERT_TRUE(folder.remove(file.filename().native(), [](std::string_view old) { return old == "good"; }));
  EXPECT_FALSE(fs::exists(file));
  const auto copies = set_aside_copies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].second, "damaged");
  EXPECT_TRUE(folder.remove(file.filename().native(), [](std::string_view) { return true; }));
}


// What the one reader tells apart: bytes, damage (nothing a store wrote, or nothing to be
// believed), and a refusal that says nothing about the file. Run as root (CI), the file of
// another user is made by chown; as anyone else that case is left out.
TEST(ReadDataFile, TellsBytesFromDamageFromARefusal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    DataFileFound found;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, DataFileFound::Missing},
      {"own file", [](const fs::path& f) { testing::write_file(f, "held"); }, DataFileFound::Bytes},
      {"own file 0664", [](const fs::path& f) { testing::write_file(f, "held"); ::chmod(f.c_str(), 0664); }, DataFileFound::Bytes},
      {"world-writable", [](const fs::path& f) { testing::write_file(f, "held"); ::chmod(f.c_str(), 0666); }, DataFileFound::Damaged},
      {"fifo", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, DataFileFound::Damaged},
      {"device", [](const fs::path& f) { ::symlink("/dev/zero", f.c_str()); }, DataFileFound::Damaged},
      {"another user's", [](const fs::path& f) { testing::write_file(f, "theirs"); (void)::chown(f.c_str(), 4242, 4242); }, DataFileFound::Damaged},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, DataFileFound::Unreadable},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;
    testing::TempDir scratch;
    const DataFolder folder(scratch.path());
    const fs::path file = scratch / "store.json";
    c.make(file);
    const DataFileRead read = folder.read(file.filename().native());
    EXPECT_EQ(read.found, c.found) << c.name << ": " << read.error.message;
    EXPECT_EQ(read.bytes, c.found == DataFileFound::Bytes ? "held" : "") << c.name;
  }
}

// The reader answers within a bound with a FIFO in the file's place, even with no writer.
TEST(ReadDataFile, AFifoIsAnsweredAtOnce) {
  testing::TempDir scratch;
  const DataFolder folder(scratch.path());
  const fs::path file = scratch / "path_grants.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(folder.read(file.filename().native()).found, DataFileFound::Damaged);
}

// A read the system refused, at its open or its reading, with each errno of the kind: the file
// keeps every byte in its place, nothing is set aside or written, and the error is the
// system's; once the pressure is gone, the write goes through.
TEST(ReplaceDataFile, ARefusedReadMovesNothingAndIsTheError) {
  const int errors[] = {EMFILE, ENFILE, ENOMEM, EIO, EACCES, EINTR, ETIMEDOUT};
  for (const IoStep step : {IoStep::Open, IoStep::Read}) {
    for (const int error : errors) {
      if (step == IoStep::Read && error == EINTR) continue;  // a read is tried again on EINTR
      testing::TempDir scratch;
      const DataFolder folder(scratch.path());
      const fs::path file = scratch / "store.json";
      testing::write_file(file, "good");
      arm_io_fault(step, 1, error);
      auto written = folder.replace(file.filename().native(), "new", [](std::string_view old) { return old == "good"; });
      arm_io_fault(step, 1, error);
      auto removed = folder.remove(file.filename().native(), [](std::string_view old) { return old == "bad"; });
      disarm_io_faults();
      const std::string label = std::string(step == IoStep::Open ? "open " : "read ") + std::to_string(error);
      ASSERT_FALSE(written) << label;
      EXPECT_EQ(written.error().message, os_error_text(error)) << label;
      ASSERT_FALSE(removed) << label;
      EXPECT_EQ(removed.error().message, os_error_text(error)) << label;
      EXPECT_EQ(testing::read_file(file), "good") << label;
      EXPECT_TRUE(set_aside_copies(file).empty()) << label;
      ASSERT_TRUE(folder.replace(file.filename().native(), "new", [](std::string_view old) { return old == "good"; })) << label;
      EXPECT_EQ(testing::read_file(file), "new") << label;
    }
  }
}

// Whole seconds, in a 64-bit count: past 2262 (where nanoseconds run out) and before 1970.
TEST(SetAsideName, ComesFromWholeSecondsForAnyDate) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "/d/settings.json.bad-0"},
      {1700000000, "/d/settings.json.bad-1700000000"},
      {10413792000, "/d/settings.json.bad-10413792000"},  // 2300-01-01
      {-86400, "/d/settings.json.bad--86400"},            // 1969-12-31
  };
  for (const auto& [seconds, name] : cases) EXPECT_EQ(set_aside_name("/d/settings.json", seconds), name);
}

// Start-up's rule for the data folder: ours and private, ours and open (made private, said),
// another user's (refused), directly or through a link.
TEST(EnsurePrivateDataFolder, OursIsMadePrivateAnotherUsersIsRefused) {
  testing::TempDir scratch;
  std::vector<std::string> said;
  auto report = [&](const std::string& line) { said.push_back(line); };

  EXPECT_TRUE(ensure_private_data_folder(scratch / "missing", report));
  const fs::path ours = scratch / "ours";
  ASSERT_TRUE(fs::create_directory(ours));
  ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);
  EXPECT_TRUE(ensure_private_data_folder(ours, report));
  EXPECT_TRUE(said.empty());

  ASSERT_EQ(::chmod(ours.c_str(), 0777), 0);
  EXPECT_TRUE(ensure_private_data_folder(ours, report));
  EXPECT_EQ(mode_of(ours), 0700u);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "the data folder " + ours.string() + " was open to other users (mode 0777); it is now 0700");

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user is made with chown, as root";
  const fs::path theirs = scratch / "theirs";
  ASSERT_TRUE(fs::create_directory(theirs));
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  const fs::path link = scratch / "link";
  fs::create_directory_symlink(theirs, link);
  for (const fs::path& folder : {theirs, link}) {
    auto checked = ensure_private_data_folder(folder, report);
    ASSERT_FALSE(checked) << folder;
    EXPECT_EQ(checked.error().message, "the data folder " + folder.string() +
                                           " belongs to another user (uid 4242); Torvane keeps its data only in a folder of its own");
    EXPECT_EQ(mode_of(theirs), 0777u);
  }
}

}  // namespace
}  // namespace torvane
