#include "cmd/watch/file_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/files/files_fixture.h"
#include "cmd/files/text_files.h"
#include "cmd/files/xmd.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/access/user_file.h"
#include "platform/shell/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileChangedPayload, FormatFollowsTheExtension) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string payload;
  };
  const Case cases[] = {
      {"/d/a.md", "hi", R"({"path":"/d/a.md","content":"hi","format":"text"})"},
      {"/d/a.PDF", "%PDF-", R"({"path":"/d/a.PDF","content":"","format":"pdf"})"},
      {"/d/.pdf", "%PDF-", R"({"path":"/d/.pdf","content":"","format":"pdf"})"},  // the text after the last dot
      {"/d/bad.XMD", "no header", R"({"path":"/d/bad.XMD","content":"no header","format":"text"})"},
      {"/d/x.txt", "a\xE9z\xF0\x9F", "{\"path\":\"/d/x.txt\",\"content\":\"a\xEF\xBF\xBDz\xEF\xBF\xBD\",\"format\":\"text\"}"},
      {"/d/noext", "\xEF\xBB\xBF" "b", "{\"path\":\"/d/noext\",\"content\":\"\xEF\xBB\xBF" "b\",\"format\":\"text\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(file_changed_payload(c.path, c.bytes)), c.payload) << c.path;
  }
}

TEST(FileChangedPayload, XmdCarriesItsFieldsWithoutHistory) {
  const json::Value thread = {{"id", "t1"}};
  const std::string text = write_xmd_at("Title", "Body", std::vector<json::Value>{thread}, {}, {{"img", "data:x"}},
                                        std::nullopt, {}, 1);
  for (const std::string path : {"/d/doc.txmd", "/d/doc.Xmd"}) {
    EXPECT_EQ(json::write_compact(file_changed_payload(path, text)),
              "{\"path\":\"" + path +
                  R"(","content":"Body","format":"xmd","title":"Title","threads":[{"id":"t1"}],"highlights":[],"images":{"img":"data:x"}})");
  }
}

class FileWatch : public FilesFixture {
 protected:
  // The "file-changed" payloads recorded so far once there are at least `count`, waiting up to
  // a generous deadline; what there is when it passes.
  std::vector<std::string> changes(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> found;
    for (;;) {
      found.clear();
      for (const auto& event : fixture_.shell.events()) {
        if (event.name == "file-changed") found.push_back(event.payload);
      }
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string text_event(const fs::path& path, const std::string& content) {
    return json::write_compact(file_changed_payload(path.string(), content));
  }
  // Another program's write: in place, not through the program's save.
  static void outside_write(const fs::path& path, const std::string& bytes) { write_file(path, bytes); }
  std::string watch(const fs::path& path) { return call_path("watch_file", path.string()); }
  std::string list_folder(const fs::path& root) {
    return fixture_.call("list_folder", Body(json::Value{{"root", root.string()}, {"rel", json::Value::array()}}));
  }
};

TEST_F(FileWatch, AnOutsideWriteIsAnnouncedAndAnOwnSaveIsNot) {
  const fs::path file = docs() / "note.md";
  outside_write(file, "first");
  ASSERT_EQ(watch(file), "ok: null");
  outside_write(file, "outside");
  EXPECT_EQ(changes(1), std::vector<std::string>{text_event(file, "outside")});

  ASSERT_EQ(call_path("write_file", file.string(), {{"content", "saved"}}), "ok: null");
  // The next event must be the marker: the save in between announced nothing.
  outside_write(file, "marker");
  EXPECT_EQ(changes(2), (std::vector<std::string>{text_event(file, "outside"), text_event(file, "marker")}));
}

TEST_F(FileWatch, AnOwnSaveDoesNotHideTheSameBytesWrittenLaterByAnotherProgram) {
  const fs::path file = docs() / "doc.md";
  outside_write(file, "");
  ASSERT_EQ(watch(file), "ok: null");
  ASSERT_EQ(call_path("write_file", file.string(), {{"content", "A"}}), "ok: null");
  // The watch retires the record once it has seen the save.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fixture_.app.files.own_writes.find(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fixture_.app.files.own_writes.find(file));
  outside_write(file, "B");
  ASSERT_EQ(changes(1).size(), 1u);
  outside_write(file, "A");
  EXPECT_EQ(changes(2), (std::vector<std::string>{text_event(file, "B"), text_event(file, "A")}));
}

TEST_F(FileWatch, ABurstGivesOneEventWithTheFinalContent) {
  const fs::path file = docs() / "burst.md";
  outside_write(file, "start");
  ASSERT_EQ(watch(file), "ok: null");
  for (int i = 0; i < 20; ++i) outside_write(file, "step " + std::to_string(i));
  ASSERT_EQ(changes(1), std::vector<std::string>{text_event(file, "step 19")});
  outside_write(file, "marker");
  EXPECT_EQ(changes(2), (std::vector<std::string>{text_event(file, "step 19"), text_event(file, "marker")}));
}

TEST_F(FileWatch, RenameOntoTheNameCountsDeletionAndOtherNamesDoNot) {
  const fs::path file = docs() / "Watched.md";
  outside_write(file, "one");
  ASSERT_EQ(watch(file), "ok: null");
  outside_write(docs() / "renamed.tmp", "renamed in");
  fs::rename(docs() / "renamed.tmp", file);
  ASSERT_EQ(changes(1), std::vector<std::string>{text_event(file, "renamed in")});

  fs::remove(file);
  outside_write(docs() / "watched.md", "other case");  // a different name, byte for byte
  outside_write(docs() / "unrelated.md", "unrelated");
  outside_write(file, "back");
  EXPECT_EQ(changes(2), (std::vector<std::string>{text_event(file, "renamed in"), text_event(file, "back")}));
}

TEST_F(FileWatch, AFileThatDoesNotExistYetCanBeWatched) {
  const fs::path file = docs() / "later.pdf";
  ASSERT_EQ(watch(file), "ok: null");
  ASSERT_EQ(watch(docs().string() + "/./later.pdf"), "ok: null");  // the same key: no second watch
  outside_write(file, "%PDF-1.7");
  EXPECT_EQ(changes(1), std::vector<std::string>{json::write_compact(file_changed_payload(file.string(), ""))});
}

TEST_F(FileWatch, UnwatchAnswersWhetherAWatchWasRemoved) {
  const fs::path file = docs() / "u.md";
  outside_write(file, "x");
  EXPECT_EQ(call_path("unwatch_file", file.string()), "ok: false");
  ASSERT_EQ(watch(file), "ok: null");
  EXPECT_EQ(call_path("unwatch_file", docs().string() + "//u.md"), "ok: true");
  EXPECT_EQ(call_path("unwatch_file", file.string()), "ok: false");

  // Once the file is gone its key cannot be formed as it was: the watch stays.
  ASSERT_EQ(watch(file), "ok: null");
  fs::remove(file);
  fs::create_directories(docs() / "sub");
  EXPECT_EQ(call_path("unwatch_file", file.string()), "ok: true");  // the path as received is the key here
}

TEST_F(FileWatch, UnwatchingDuringTheQuietPeriodAnnouncesNothing) {
  const fs::path file = docs() / "q.md";
  const fs::path marker = docs() / "marker.md";
  outside_write(file, "x");
  outside_write(marker, "m0");
  ASSERT_EQ(watch(file), "ok: null");
  ASSERT_EQ(watch(marker), "ok: null");
  outside_write(file, "changed");
  ASSERT_EQ(call_path("unwatch_file", file.string()), "ok: true");
  outside_write(marker, "m1");
  EXPECT_EQ(changes(1), std::vector<std::string>{text_event(marker, "m1")});
}

TEST_F(FileWatch, AFolderMovedAwayIsReadNoMoreAndALinkTakingItsNameIsNotFollowed) {
  const fs::path folder = docs() / "sub";
  const fs::path outside = home() / ".private";
  const fs::path marker = docs() / "marker.md";
  fs::create_directories(folder);
  fs::create_directories(outside);
  outside_write(folder / "n.md", "inside");
  outside_write(outside / "n.md", "secret");
  outside_write(marker, "m0");
  ASSERT_EQ(watch(folder / "n.md"), "ok: null");
  ASSERT_EQ(watch(marker), "ok: null");
  // The checked folder moves away and its name becomes a link to a folder no grant covers.
  fs::rename(folder, docs() / "moved");
  fs::create_directory_symlink(outside, folder);
  outside_write(outside / "n.md", "secret, changed");
  outside_write(docs() / "moved" / "n.md", "moved on");
  std::this_thread::sleep_for(kWatchQuietPeriod * 2);
  outside_write(marker, "m1");
  ASSERT_EQ(changes(1), std::vector<std::string>{text_event(marker, "m1")});
  // A folder of its own in the name again: the path is read there.
  fs::remove(folder);
  fs::create_directory(folder);
  outside_write(folder / "n.md", "a folder again");
  EXPECT_EQ(changes(2), (std::vector<std::string>{text_event(marker, "m1"), text_event(folder / "n.md", "a folder again")}));
}

// Whatever happens to the folders on the way, the next change at the path is announced with
// the bytes the path holds, nothing written in a folder that left the path is, and watching the
// path again answers ok and goes on watching it.
TEST_F(FileWatch, TheWatchFollowsItsPathWhateverHappensToTheFoldersOnTheWay) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> change;
    std::string left_behind;  // a file in a folder that left the path, edited after; "" for none
  };
  const Case cases[] = {
      {"removed and made again",
       [](const fs::path& root) {
         fs::remove_all(root / "d/sub");
         fs::create_directory(root / "d/sub");
         outside_write(root / "d/sub/x.md", "made again");
       },
       ""},
      {"renamed away and a new one made",
       [](const fs::path& root) {
         fs::rename(root / "d/sub", root / "d/sub.old");
         fs::create_directory(root / "d/sub");
         outside_write(root / "d/sub/x.md", "new folder");
       },
       "d/sub.old/x.md"},
      {"an ancestor renamed away and a new tree made",
       [](const fs::path& root) {
         fs::rename(root / "d", root / "d.old");
         fs::create_directories(root / "d/sub");
         outside_write(root / "d/sub/x.md", "new tree");
       },
       "d.old/sub/x.md"},
      {"a folder moved in from elsewhere",
       [](const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         outside_write(root / "elsewhere/x.md", "moved in");
         fs::rename(root / "d/sub", root / "d/sub.old");
         fs::rename(root / "elsewhere", root / "d/sub");
       },
       "d/sub.old/x.md"},
      {"a file in its name for a while",
       [](const fs::path& root) {
         fs::remove_all(root / "d/sub");
         outside_write(root / "d/sub", "a file");
         std::this_thread::sleep_for(kWatchQuietPeriod * 2);
         fs::remove(root / "d/sub");
         fs::create_directory(root / "d/sub");
         outside_write(root / "d/sub/x.md", "a folder again");
       },
       ""},
      {"renamed away, changed there and renamed back",
       [](const fs::path& root) {
         fs::rename(root / "d/sub", root / "d/away");
         outside_write(root / "d/away/x.md", "changed while away");
         std::this_thread::sleep_for(kWatchQuietPeriod * 2);
         fs::rename(root / "d/away", root / "d/sub");
       },
       ""},
  };
  std::vector<std::string> expected;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = docs() / ("case" + std::to_string(index++));
    const fs::path file = root / "d/sub/x.md";
    const fs::path marker = root / "marker.md";
    fs::create_directories(file.parent_path());
    outside_write(file, "v1");
    outside_write(marker, "m0");
    ASSERT_EQ(watch(file), "ok: null");
    ASSERT_EQ(watch(marker), "ok: null");

    c.change(root);
    expected.push_back(text_event(file, read_file(file)));
    ASSERT_EQ(changes(expected.size()), expected);
    if (!c.left_behind.empty()) {
      outside_write(root / c.left_behind, "edit in the folder that left the path");
      std::this_thread::sleep_for(kWatchQuietPeriod * 2);
      outside_write(marker, "m1");
      expected.push_back(text_event(marker, "m1"));
      ASSERT_EQ(changes(expected.size()), expected);
    }
    ASSERT_EQ(watch(file), "ok: null");
    outside_write(file, "after " + c.name);
    expected.push_back(text_event(file, "after " + c.name));
    ASSERT_EQ(changes(expected.size()), expected);
  }
}

TEST_F(FileWatch, ARepeatedWatchRightAfterItsFolderWasMadeAgainWatchesThePath) {
  const fs::path file = docs() / "sub" / "x.md";
  fs::create_directories(file.parent_path());
  outside_write(file, "v1");
  ASSERT_EQ(watch(file), "ok: null");
  fs::remove_all(file.parent_path());
  fs::create_directory(file.parent_path());
  // Before the watch has settled on what happened: it follows the path at once.
  ASSERT_EQ(watch(file), "ok: null");
  outside_write(file, "v2");
  EXPECT_EQ(changes(1), std::vector<std::string>{text_event(file, "v2")});
}

// A save that another program overwrote before the watch read it: its record is spent by that
// read, which is announced even when it finds the bytes announced before the save (the page
// holds its save now), and the saved bytes coming back later are announced too.
TEST_F(FileWatch, ASaveOverwrittenBeforeItWasReadIsAnnouncedAndSoAreItsBytesComingBack) {
  struct Case {
    std::string name;
    std::string overwrite;
  };
  const Case cases[] = {{"new bytes", "B"}, {"the bytes announced last", "announced"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = docs() / (c.name + ".md");
    outside_write(file, "");
    ASSERT_EQ(watch(file), "ok: null");
    outside_write(file, "announced");
    expected.push_back(text_event(file, "announced"));
    ASSERT_EQ(changes(expected.size()), expected);
    ASSERT_EQ(call_path("write_file", file.string(), {{"content", "A"}}), "ok: null");
    std::this_thread::sleep_for(kWatchQuietPeriod / 4);
    outside_write(file, c.overwrite);
    expected.push_back(text_event(file, c.overwrite));
    ASSERT_EQ(changes(expected.size()), expected);
    outside_write(file, "A");
    expected.push_back(text_event(file, "A"));
    ASSERT_EQ(changes(expected.size()), expected);
  }
}

TEST_F(FileWatch, AnOwnSaveRecordThatNoReadSpentEndsAfterItsBound) {
  const fs::path file = docs() / "stale.md";
  outside_write(file, "");
  ASSERT_EQ(watch(file), "ok: null");
  fixture_.app.files.own_writes.record(file, content_hash("A"),
                                       OwnWrites::Clock::now() - OwnWrites::kSpendWithin - 1s);
  outside_write(file, "A");
  EXPECT_EQ(changes(1), std::vector<std::string>{text_event(file, "A")});
}

TEST_F(FileWatch, RefusesPathsThatNeedAGrant) {
  const fs::path secret = home() / ".private" / "a.md";
  EXPECT_EQ(watch(secret), "error: Access to " + secret.string() + " was not allowed.");
  EXPECT_EQ(watch(docs() / "no-folder" / "a.md"), "error: No such file or directory (os error 2)");
}

TEST_F(FileWatch, AForgottenFolderGrantSilencesTheWatchUntilItIsBack) {
  const fs::path folder = home() / ".ssh" / "proj";
  const fs::path file = folder / "notes.md";
  fs::create_directories(folder);
  outside_write(file, "first");
  fixture_.shell.queue_dialog_answer("Allow folder");
  ASSERT_TRUE(list_folder(folder).starts_with("ok: "));
  // Every read of the watch counted, so the test can tell when a change has been dealt with.
  auto counted = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& reads = *counted;
  fixture_.app.watch.read = [counted](const ReadEntry& entry) -> Result<std::string> {
    auto opened = TV_TRY(UserFile::open_in(entry));
    auto bytes = opened.read();
    ++*counted;
    return bytes;
  };
  ASSERT_EQ(watch(file), "ok: null");
  outside_write(file, "while granted");
  ASSERT_EQ(changes(1), std::vector<std::string>{text_event(file, "while granted")});

  ASSERT_EQ(fixture_.call("folder_forget_access", Body(json::Value{{"root", folder.string()}})), "ok: null");
  EXPECT_EQ(call_path("read_file", file.string()), "error: Access to " + file.string() + " was denied.");
  const int before = reads.load();
  outside_write(file, "after the grant was forgotten");
  // The change is read and its thread has ended: whatever it was going to announce, it has.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((reads.load() == before || fixture_.app.watch.readers.running() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(reads.load(), before);
  EXPECT_EQ(changes(1), std::vector<std::string>{text_event(file, "while granted")});

  fixture_.shell.queue_dialog_answer("Allow folder");
  ASSERT_TRUE(list_folder(folder).starts_with("ok: "));
  outside_write(file, "granted again");
  EXPECT_EQ(changes(2), (std::vector<std::string>{text_event(file, "while granted"), text_event(file, "granted again")}));
}

// A watch whose reads block until released, as a read on a hung file system does, over a state
// of its own whose read bound is short.
class HungWatchRead : public ::testing::Test {
 protected:
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
  };

  HungWatchRead() {
    fs::create_directories(docs());
    state_->read = [held = held_](const ReadEntry&) -> Result<std::string> {
      std::unique_lock lock(held->mutex);
      ++held->entered;
      held->changed.notify_all();
      held->changed.wait(lock, [&] { return held->released; });
      return std::string("read after its watch ended");
    };
  }
  ~HungWatchRead() override { release(); }

  fs::path docs() const { return fs::canonical(scratch_.path()) / "home" / "docs"; }
  // Watches the file and changes it, and waits until its read has started (and hangs).
  void watch_and_hang(const fs::path& file, int reads) {
    write_file(file, "before");
    ASSERT_TRUE(watch_file(*state_, *gate_, *own_writes_, shell_, user_path(file.string())));
    write_file(file, "changed");
    std::unique_lock lock(held_->mutex);
    ASSERT_TRUE(held_->changed.wait_for(lock, 10s, [&] { return held_->entered == reads; }));
  }
  void release() {
    std::lock_guard lock(held_->mutex);
    held_->released = true;
    held_->changed.notify_all();
  }
  std::size_t file_changed_events() const {
    std::size_t count = 0;
    for (const auto& event : shell_.events()) count += event.name == "file-changed" ? 1 : 0;
    return count;
  }

  TempDir scratch_;
  ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "appdata").string()};
  RecordingShell shell_;
  IoLoop io_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::unique_ptr<PathGate> gate_ = std::make_unique<PathGate>(DataFolder(scratch_.path() / "appdata" / "torvane"), HomeFolder::from_environment());
  std::unique_ptr<OwnWrites> own_writes_ = std::make_unique<OwnWrites>();
  std::unique_ptr<WatchState> state_ = std::make_unique<WatchState>(io_, 50ms);
};

TEST_F(HungWatchRead, UnwatchAndTheStateEndReturnWhileTheReadHangsAndItAnnouncesNothingLater) {
  const fs::path unwatched = docs() / "unwatched.md";
  const fs::path open_at_end = docs() / "open at the end.md";
  watch_and_hang(unwatched, 1);
  EXPECT_TRUE(unwatch_file(*state_, user_path(unwatched.string())));
  watch_and_hang(open_at_end, 2);
  state_.reset();
  {
    std::lock_guard lock(held_->mutex);
    EXPECT_EQ(held_->entered, 2);  // both reads still hang: nothing waited for them to end
  }
  // Were either read announced once released, it would retire these records on its way.
  const std::uint64_t late = content_hash("read after its watch ended");
  for (const auto& file : {unwatched, open_at_end}) own_writes_->record(file, late, OwnWrites::Clock::now());
  release();
  // Each read's thread lets go of its watch's reads, and with them the test's read, as it ends.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held_.use_count(), 1);
  for (const auto& file : {unwatched, open_at_end}) EXPECT_TRUE(own_writes_->find(file)) << file;
  EXPECT_EQ(file_changed_events(), 0u);
}

}  // namespace
}  // namespace torvane::testing
