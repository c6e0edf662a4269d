/*
 * Tests the per-path notes store, both by direct calls and through the application's commands.
 * Each path has one JSON file named by the hash of the path, and the path is also stored inside,
 * which lets a move or a delete find everything below a folder. Saving trims the history, removes
 * the file when nothing is left to keep, and sets aside a file that it could not read as this
 * path's notes. The tests look at the folder on disk as well as at the answers, since much of this
 * shows just there.
 */
#include "cmd/file_notes/file_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "util/io_faults.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::size_t MiB = 1024 * 1024;

class FileNotesTest : public ::testing::Test {
 protected:
  // Points an AppFixture built in a test body at the same folder as state_, so notes_file() finds
  // what the commands write.
  FileNotesTest() { ::setenv("APPDATA", scratch_.path().c_str(), 1); }
  ~FileNotesTest() override { ::unsetenv("APPDATA"); }

  fs::path folder() const { return scratch_.path() / "torvane" / "file_notes"; }
  // The hash makes a fixed-length file name from any path, whatever its length or characters.
  fs::path notes_file(const std::string& path) const { return folder() / (sha256_hex(path) + ".json"); }

  // One thread is enough to make the notes count as not empty, so a save keeps the file.
  static FileNotes with_thread(const std::string& path, const std::string& id) {
    FileNotes notes;
    notes.path = path;
    notes.threads.push_back(json::Value{{"id", id}});
    return notes;
  }
  void save(const FileNotes& notes) { ASSERT_TRUE(file_notes_save(state_, notes.path, notes)); }
  // nullopt means no notes for the path; a failed load makes value() throw and so fails the test.
  std::optional<std::string> load(const std::string& path) { return file_notes_load(state_, path).value(); }

  // Declared before state_, which is built from its path, and so removed after it.
  testing::TempDir scratch_;
  FileNotesState state_{DataFolder(scratch_.path() / "torvane")};
};

TEST_F(FileNotesTest, PathRule) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // The limit is 4096 bytes with the slash included: 1 + 4095 passes and 1 + 4096 does not. The
  // last case gives its length, since the string would otherwise end at the zero byte.
  const Case cases[] = {
      {"/", true},
      {"/home/u/a.md", true},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"", false},
      {"a/b.md", false},
      {"\\\\server\\share\\a.md", false},
      {"C:\\notes\\a.md", false},
      {std::string("/a\0b", 4), false},
  };
  testing::AppFixture app;
  for (const auto& c : cases) {
    // The length is printed in place of the path, which may be thousands of characters long or
    // hold a zero byte.
    EXPECT_EQ(check_file_path(c.path), c.accepted) << c.path.size();
    json::Value args{{"path", c.path}};
    EXPECT_EQ(app.call("file_notes_load", Body(args)), c.accepted ? "ok: null" : "error: Invalid file path")
        << c.path.size();
    EXPECT_EQ(app.call("file_notes_delete", Body(args)), c.accepted ? "ok: null" : "error: Invalid file path");
  }
  // Neither loading nor deleting creates the notes folder.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(FileNotesTest, SaveAndLoadThroughTheCommands) {
  testing::AppFixture app;
  // The path argument wins over the one inside the notes, the snapshot comes in its array form
  // [content, ts], "highlights" is left out and "other" is a key the record does not have.
  EXPECT_EQ(app.call("file_notes_save",
                     R"({"path":"/w/a.md","notes":{"path":"/elsewhere","threads":[{"to":5,"from":1,"id":"t"}],)"
                     R"("history":[["v1",7]],"other":true}})"),
            "ok: null");
  // The stored text has the argument's path, sorted keys in the thread, an empty list for the
  // missing field, the snapshot in object form and no unknown key.
  const std::string stored =
      R"({"path":"/w/a.md","threads":[{"from":1,"id":"t","to":5}],"highlights":[],)"
      R"("history":[{"content":"v1","ts":7}]})";
  EXPECT_EQ(read_file(notes_file("/w/a.md")), stored);
  EXPECT_EQ(app.call("file_notes_load", R"({"path":"/w/a.md"})"), "ok: " + stored);
  // Paths differ by case, and the path inside the saved notes created no record of its own.
  EXPECT_EQ(app.call("file_notes_load", R"({"path":"/w/A.md"})"), "ok: null");
  EXPECT_EQ(app.call("file_notes_load", R"({"path":"/elsewhere"})"), "ok: null");
  // A list may be left out but not be null, and the array form takes at most four fields: path,
  // threads, highlights and history.
  EXPECT_EQ(app.call("file_notes_save", R"({"path":"/w/a.md","notes":{"threads":null}})"),
            "error: invalid args `notes` for command `file_notes_save`: invalid type: null, "
            "expected a sequence");
  EXPECT_EQ(app.call("file_notes_save", R"({"path":"/w/a.md","notes":["/p",[],[],[],[]]})"),
            "error: invalid args `notes` for command `file_notes_save`: invalid length 5, expected "
            "fewer elements in array");
}

TEST_F(FileNotesTest, HistoryCaps) {
  // Gives each snapshot its index as time, so equal contents can still be told apart.
  auto snapshots = [](std::vector<std::size_t> sizes) {
    std::vector<Snapshot> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(Snapshot{std::string(sizes[i], 'x'), i});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Snapshot> history;
    std::size_t kept;  // 0: the notes file is removed
  };
  // At most 50 snapshots and 8 MiB of content are kept, counted from the front. 5 + 4 = 9 MiB is
  // too much, so one stays; 4 + 4 = 8 MiB just fits and the further byte does not. A first
  // snapshot of 9 MiB leaves no history, and with no threads or highlights either the file goes.
  const Case cases[] = {
      {"51 snapshots", snapshots(std::vector<std::size_t>(51, 1)), 50},
      {"5 MiB then 4 MiB", snapshots({5 * MiB, 4 * MiB}), 1},
      {"exactly 8 MiB in two", snapshots({4 * MiB, 4 * MiB, 1}), 2},
      {"one of 9 MiB", snapshots({9 * MiB}), 0},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    FileNotes notes;
    notes.path = "/w/a.md";
    save(with_thread(notes.path, "earlier"));  // the notes file exists before each save
    notes.history = c.history;
    ASSERT_TRUE(file_notes_save(state_, notes.path, notes)) << c.name;
    // A read error is folded into "no record", which the assertion below then reports.
    auto stored = read_file_notes(file_notes_folder(state_.folder), file_notes_name(notes.path)).value_or(std::nullopt);
    if (c.kept == 0) {
      EXPECT_FALSE(fs::exists(notes_file(notes.path))) << c.name;
      EXPECT_EQ(load(notes.path), std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(stored) << c.name;
      // The kept part must be the first snapshots in their old order.
      EXPECT_EQ(stored->history,
                std::vector<Snapshot>(c.history.begin(), c.history.begin() + c.kept))
          << c.name;
    }
  }
  // Removing notes that were never there is fine.
  EXPECT_TRUE(file_notes_save(state_, "/never", FileNotes{}));
}

TEST_F(FileNotesTest, ATooLargeRecordLeavesTheEarlierNotes) {
  save(with_thread("/w/a.md", "earlier"));
  const std::string before = read_file(notes_file("/w/a.md"));
  // The two lists hold 9 + 8 = 17 MiB together. Unlike history they are not trimmed to fit, so the
  // save has to refuse.
  FileNotes big;
  big.threads.push_back(json::Value(std::string(9 * MiB, 'a')));
  big.highlights.push_back(json::Value(std::string(8 * MiB, 'b')));
  auto saved = file_notes_save(state_, "/w/a.md", big);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Worklog and history for this file are too large to keep");
  // The refusal comes before the file is touched, so the earlier notes remain byte for byte.
  EXPECT_EQ(read_file(notes_file("/w/a.md")), before);
}

TEST_F(FileNotesTest, ReadingSkipsWhatIsNotANotesRecord) {
  save(with_thread("/w/a.md", "t"));
  struct Case {
    std::string name;
    std::string bytes;
  };
  // All but the first hold text that a laxer reader could take for notes. In the last one just the
  // size is wrong, since spaces after the value are valid JSON.
  const Case cases[] = {
      {"not JSON", "{"},
      {"a repeated key", R"({"path":"/w/a.md","path":"/w/a.md","threads":[1]})"},
      {"trailing text", R"({"path":"/w/a.md","threads":[1]} x)"},
      {"wrong type", R"({"path":"/w/a.md","threads":{}})"},
      {"a byte-order mark", "\xef\xbb\xbf{\"path\":\"/w/a.md\",\"threads\":[1]}"},
      {"over 16 MiB", R"({"path":"/w/a.md","threads":[1]})" + std::string(16 * MiB, ' ')},
  };
  for (const auto& c : cases) {
    write_file(notes_file("/w/a.md"), c.bytes);
    EXPECT_EQ(load("/w/a.md"), std::nullopt) << c.name;
  }
  fs::remove(notes_file("/w/a.md"));
  // A folder under the notes file's name also reads as no notes, not as an error.
  fs::create_directory(notes_file("/w/a.md"));
  EXPECT_EQ(load("/w/a.md"), std::nullopt);
  // The array form is a record too.
  fs::remove(notes_file("/w/a.md"));
  // Fields missing at the end of the array become empty lists, as they do in the object form.
  write_file(notes_file("/w/a.md"), R"(["/w/a.md",[1]])");
  EXPECT_EQ(load("/w/a.md"), R"({"path":"/w/a.md","threads":[1],"highlights":[],"history":[]})");
}

// A notes file that a load does not answer for its path was never shown to the page: the next
// save, or the save that empties the notes, keeps it whole under the set-aside name.
TEST_F(FileNotesTest, ANotesFileTheLoadCannotAnswerKeepsEveryByteThroughTheSave) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // "/w/N" stands for the path the case is saved under.
  const std::string whole = R"({"path":"/w/N","threads":[{"id":"precious"}]})";
  // The word "precious" stands for data a user would lose. The last case is a readable record, but
  // of another path, so a load must not answer it either.
  const Case cases[] = {
      {"truncated", R"({"path":"/w/N","threads":[{"id":"precious"})"},
      {"wrong type", R"({"path":"/w/N","threads":{"id":"precious"}})"},
      {"byte-order mark", "\xef\xbb\xbf" + whole},
      {"text after", whole + " x"},
      {"duplicate key", R"({"path":"/w/N","threads":[],"threads":[{"id":"precious"}]})"},
      {"invalid byte", R"({"path":"/w/N","threads":[{"id":"precious )" "\xff" R"("}]})"},
      {"another path's notes", R"({"path":"/elsewhere","threads":[{"id":"precious"}]})"},
  };
  int next = 0;
  for (const Case& c : cases) {
    // Both ways of saving are tried: one writes a new file over the name, the other removes it,
    // and each would destroy the old bytes if they were not set aside first.
    for (const bool emptied : {false, true}) {
      // A new path for each round gives a new file name, so set-aside files of earlier rounds do
      // not match the prefix below.
      const std::string path = "/w/" + std::to_string(next++);
      const fs::path file = notes_file(path);
      std::string bytes = c.bytes;
      // The case of another path's notes has no "/w/N" and stays as it is.
      if (auto at = bytes.find("/w/N"); at != std::string::npos) bytes.replace(at, 4, path);
      fs::create_directories(folder());
      write_file(file, bytes);
      EXPECT_EQ(load(path), std::nullopt) << c.name;
      FileNotes notes = with_thread(path, "new");
      if (emptied) notes.threads.clear();
      save(notes);
      EXPECT_EQ(fs::exists(file), !emptied) << c.name;
      std::vector<std::string> kept;
      for (const auto& entry : fs::directory_iterator(folder())) {
        if (entry.path().filename().string().starts_with(file.filename().string() + ".bad-")) {
          kept.push_back(read_file(entry.path()));
        }
      }
      // Exactly one set-aside file, with the bytes unchanged.
      EXPECT_EQ(kept, std::vector<std::string>{bytes}) << c.name << (emptied ? ", emptied" : "");
    }
  }
  // Readable notes of the path are replaced as before, with nothing kept.
  save(with_thread("/w/plain", "first"));
  save(with_thread("/w/plain", "second"));
  EXPECT_EQ(load("/w/plain"), serialize_file_notes(with_thread("/w/plain", "second")));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder())) files += entry.path().filename() == notes_file("/w/plain").filename();
  EXPECT_EQ(files, 1u);
}

TEST_F(FileNotesTest, MoveTakesThePathAndWhatLiesUnderItOnly) {
  // The thread id equals the path, so after the move each record still tells where it came from.
  for (const char* path : {"/a/b", "/a/b/c.md", "/a/b//d", "/a/bc", "/a/b\\e", "/x/old"}) {
    save(with_thread(path, path));
  }
  save(with_thread("/x", "replaced"));
  write_file(folder() / "broken.json", "{");
  // The record inside lies under "/a/b", but the upper-case extension keeps the file from being
  // taken for a notes file.
  write_file(folder() / (sha256_hex("/a/b/caps") + ".JSON"),
             serialize_file_notes(with_thread("/a/b/caps", "caps")));
  ASSERT_TRUE(file_notes_move(state_, "/a/b", "/x"));

  auto thread_of = [&](const std::string& path) -> std::string {
    auto text = load(path);
    if (!text) return "";
    return json::read_value(*text)->at("threads")[0].at("id").get<std::string>();
  };
  EXPECT_EQ(thread_of("/x"), "/a/b");  // replaces what the destination had
  EXPECT_EQ(thread_of("/x/c.md"), "/a/b/c.md");
  // Just the leading "/a/b" is replaced, so the double separator is kept.
  EXPECT_EQ(thread_of("/x//d"), "/a/b//d");
  EXPECT_EQ(thread_of("/x/old"), "/x/old");
  EXPECT_EQ(thread_of("/a/bc"), "/a/bc");  // a sibling that only begins the same way
  EXPECT_EQ(thread_of("/a/b\\e"), "/a/b\\e");  // "\" is a name character here
  for (const char* gone : {"/a/b", "/a/b/c.md", "/a/b//d"}) {
    EXPECT_FALSE(fs::exists(notes_file(gone))) << gone;
  }
  // An unreadable file in the folder neither stops the move nor is changed by it.
  EXPECT_EQ(read_file(folder() / "broken.json"), "{");
  EXPECT_TRUE(fs::exists(folder() / (sha256_hex("/a/b/caps") + ".JSON")));
}

TEST_F(FileNotesTest, MoveEdgeCases) {
  save(with_thread("/a", "a"));
  const std::string before = read_file(notes_file("/a"));
  // A move onto itself must not clear the destination first, since that would remove the source.
  ASSERT_TRUE(file_notes_move(state_, "/a", "/a"));
  EXPECT_EQ(read_file(notes_file("/a")), before);
  ASSERT_TRUE(file_notes_move(state_, "/none", "/none"));

  // A path the move would make too long stops it with the path error.
  save(with_thread("/a/" + std::string(100, 'n'), "long"));
  // The destination alone, 4001 bytes, is a valid path. The child's remaining 101 bytes bring it
  // to 4102, over the limit of 4096, so the check has to cover each moved path.
  auto moved = file_notes_move(state_, "/a", "/" + std::string(4000, 'z'));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "Invalid file path");
  EXPECT_EQ(file_notes_move(state_, "relative", "/b").error().message, "Invalid file path");

  // A notes file with nothing in it (not one the store wrote) empties the destination.
  save(with_thread("/dest", "dest"));
  // Written straight to disk, because a save of empty notes would remove the file.
  write_file(notes_file("/hollow"), R"({"path":"/hollow"})");
  ASSERT_TRUE(file_notes_move(state_, "/hollow", "/dest"));
  EXPECT_FALSE(fs::exists(notes_file("/dest")));
  EXPECT_FALSE(fs::exists(notes_file("/hollow")));
}

TEST_F(FileNotesTest, DeleteRemovesThePathAndWhatLiesUnderIt) {
  // "/a/bc" begins with the deleted path but has no separator after it, so it has to stay.
  for (const char* path : {"/a/b", "/a/b/c", "/a/bc"}) save(with_thread(path, path));
  ASSERT_TRUE(file_notes_delete(state_, "/a/b"));
  EXPECT_FALSE(fs::exists(notes_file("/a/b")));
  EXPECT_FALSE(fs::exists(notes_file("/a/b/c")));
  EXPECT_TRUE(fs::exists(notes_file("/a/bc")));
  // A trailing separator matches only that exact text or a second separator.
  save(with_thread("/t/", "slash"));
  save(with_thread("/t/x", "x"));
  ASSERT_TRUE(file_notes_delete(state_, "/t/"));
  EXPECT_FALSE(fs::exists(notes_file("/t/")));
  EXPECT_TRUE(fs::exists(notes_file("/t/x")));
}

// A notes folder that cannot be listed is no folder without notes: the delete and the move
// answer the system's error and the records stay where they are.
TEST_F(FileNotesTest, AListingThatFailsIsAnErrorAndLeavesTheRecords) {
  for (const char* path : {"/a/b", "/a/b/c"}) save(with_thread(path, path));
  const std::string held = read_file(notes_file("/a/b"));
  struct Case {
    int error;
    const char* text;
  };
  for (const Case& c : {Case{EMFILE, "Too many open files (os error 24)"}, Case{EACCES, "Permission denied (os error 13)"}}) {
    for (const char* command : {"delete", "move"}) {
      // The first listing of the folder fails with the given error. An answer of success here
      // would tell the user that the notes were deleted or moved while they were still there.
      arm_io_fault(IoStep::List, 1, c.error);
      auto done = std::string(command) == "delete" ? file_notes_delete(state_, "/a/b") : file_notes_move(state_, "/a/b", "/z");
      // Disarmed before the assertions, so that a failed one cannot return with the fault still
      // set.
      disarm_io_faults();
      ASSERT_FALSE(done) << command << " " << c.text;
      EXPECT_EQ(done.error().message, c.text) << command;
      EXPECT_EQ(read_file(notes_file("/a/b")), held) << command;
      EXPECT_TRUE(fs::exists(notes_file("/a/b/c"))) << command;
      // The failed move has not begun to write the destination.
      EXPECT_FALSE(fs::exists(notes_file("/z"))) << command;
    }
  }
  // A file where the folder belongs cannot be listed either; only a missing folder holds none.
  fs::remove_all(folder());
  write_file(folder(), "not a folder");
  EXPECT_EQ(file_notes_delete(state_, "/a/b").error().message, "Not a directory (os error 20)");
  EXPECT_EQ(file_notes_move(state_, "/a/b", "/z").error().message, "Not a directory (os error 20)");
  fs::remove(folder());
  // With the folder gone there is nothing to delete or move, and both calls succeed.
  EXPECT_TRUE(file_notes_delete(state_, "/a/b"));
  EXPECT_TRUE(file_notes_move(state_, "/a/b", "/z"));
}

}  // namespace
}  // namespace torvane
