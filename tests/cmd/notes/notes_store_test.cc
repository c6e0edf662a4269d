// Tab files and the tab cache on real files in a scratch data folder.
#include "cmd/notes/notes_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "cmd/notes/notes_fixture.h"
#include "cmd/notes/session_index.h"
#include "util/io_faults.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

constexpr const char* kMinimal = R"({"title":"T","content":"C"})";

// A reader's memo as the tests write one.
struct TextMemo : NoteMemo {
  explicit TextMemo(std::string t) : text(std::move(t)) {}
  std::string text;
};
constexpr auto kAnyText = [](const TextMemo&) { return true; };

class NotesStore : public testing::NotesFixture {
 protected:
  NotesState state_{DataFolder(data())};
};

TEST_F(NotesStore, TabFilePathChecksTheIdFirst) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "invalid id (length 0)"},
      {std::string(65, 'a'), "invalid id (length 65)"},
      {"a.b", "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed"},
      {"a b", "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed"},
      {"\xC3\xA9", "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed"},
      {"AB-_09", ""},
  };
  for (const Case& c : cases) {
    auto path = tab_file_path(testing::env_data_folder(), c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.id;
      EXPECT_EQ(*path, tab(c.id));
    } else {
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error().message, c.error);
    }
  }
  EXPECT_FALSE(load_note_file(state_, "a.b"));
  EXPECT_TRUE(state_.tab_cache.empty());
}

// The cache follows its state table: loads fill it (absent entries included) and are never
// refreshed from disk, writes drop the entry before writing, a stored note is cached as
// written, and a delete leaves no entry, so deleted notes do not pile up in it.
TEST_F(NotesStore, CacheFollowsItsStateTable) {
  // no entry -> absent entry: a file that appears later is not seen.
  EXPECT_EQ(load_note_file(state_, "n"), nullptr);
  ASSERT_TRUE(state_.tab_cache.contains("n"));
  write_file(tab("n"), kMinimal);
  EXPECT_EQ(load_note_file(state_, "n"), nullptr);

  // any -> no entry by write_tab_file, which also clears the warm flag.
  state_.tab_cache_warm = true;
  ASSERT_TRUE(write_tab_file(state_, "n", R"({"title":"disk","content":"C"})"));
  EXPECT_FALSE(state_.tab_cache.contains("n"));
  EXPECT_FALSE(state_.tab_cache_warm);

  // no entry -> NoteFile; a later change by hand is not seen while the entry lasts.
  const NoteFile* loaded = load_note_file(state_, "n");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->title, "disk");
  write_file(tab("n"), R"({"title":"by hand","content":"C"})");
  EXPECT_EQ(load_note_file(state_, "n"), loaded);
  EXPECT_EQ(load_note_file(state_, "n")->title, "disk");

  // no entry -> the written NoteFile by store_note_file.
  NoteFile note{.title = "stored", .content = "X", .extras = {{"k", 1}}};
  ASSERT_TRUE(store_note_file(state_, "n", note));
  ASSERT_NE(load_note_file(state_, "n"), nullptr);
  EXPECT_EQ(*load_note_file(state_, "n"), note);
  EXPECT_EQ(read_file(tab("n")), note_file_text(note));

  // any -> no entry by delete_tab_file, which keeps the warm flag; a later load finds no file.
  state_.agent_created_tab_ids.insert("n");
  state_.tab_cache_warm = true;
  EXPECT_TRUE(testing::ok(delete_tab_file(state_, "n")));
  EXPECT_FALSE(std::filesystem::exists(tab("n")));
  EXPECT_FALSE(state_.tab_cache.contains("n"));
  EXPECT_EQ(load_note_file(state_, "n"), nullptr);
  EXPECT_TRUE(state_.tab_cache.contains("n"));
  EXPECT_FALSE(state_.agent_created_tab_ids.contains("n"));
  EXPECT_TRUE(state_.tab_cache_warm);
}

// A memo kept with a cached note never outlives its content: a write of the id's tab, and a
// reload after the entry went, give a note that holds none.
TEST_F(NotesStore, MemosGoWithTheCachedContent) {
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"write_tab_file", [&] { ASSERT_TRUE(write_tab_file(state_, "n", kMinimal)); }},
      {"store_note_file", [&] { ASSERT_TRUE(store_note_file(state_, "n", NoteFile{.title = "T"})); }},
      {"reload", [&] { state_.tab_cache.erase("n"); }},
  };
  for (const auto& [name, change] : changes) {
    write_file(tab("n"), kMinimal);
    state_.tab_cache.erase("n");
    ASSERT_NE(load_note_file(state_, "n"), nullptr) << name;
    state_.tab_cache.at("n").share()->offer_memo(std::make_unique<const TextMemo>("old"), kAnyText);
    change();
    ASSERT_NE(load_note_file(state_, "n"), nullptr) << name;
    EXPECT_EQ(state_.tab_cache.at("n").share()->find_memo<TextMemo>(kAnyText), nullptr) << name;
  }
}

TEST_F(NotesStore, BrokenFilesLoadAsNothing) {
  const std::pair<const char*, std::string> files[] = {
      {"no_content", R"({"title":"T"})"},
      {"null_title", R"({"title":null,"content":"C"})"},
      {"array", R"(["T","C"])"},
      {"twice", R"({"title":"T","title":"U","content":"C"})"},
      {"trailing", R"({"title":"T","content":"C"} })"},
      {"not_utf8", "{\"title\":\"\xC3\",\"content\":\"C\"}"},
  };
  for (const auto& [id, text] : files) {
    write_file(tab(id), text);
    EXPECT_EQ(load_note_file(state_, id), nullptr) << id;
    EXPECT_TRUE(state_.tab_cache.contains(id)) << id;
  }
}

TEST_F(NotesStore, AFailedWriteStillDropsTheCacheEntry) {
  write_file(tab("n"), R"({"title":"old","content":"C"})");
  ASSERT_NE(load_note_file(state_, "n"), nullptr);
  NoteFile changed = *load_note_file(state_, "n");
  changed.title = "new";
  block_next_atomic_write(tab("n"));
  auto written = store_note_file(state_, "n", changed);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("write tab n: File exists (os error 17)"))
      << written.error().message;
  EXPECT_FALSE(state_.tab_cache.contains("n"));
  EXPECT_EQ(load_note_file(state_, "n")->title, "old");
}

TEST_F(NotesStore, AnUncreatableTabsFolderChangesNothing) {
  std::filesystem::remove_all(tabs());
  write_file(tabs(), "a file where the folder should be");
  state_.tab_cache["n"] = NoteFile{.title = "cached"};
  state_.tab_cache_warm = true;
  auto written = write_tab_file(state_, "n", kMinimal);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "create tabs dir: File exists (os error 17)");
  EXPECT_EQ(state_.tab_cache.at("n")->title, "cached");
  EXPECT_TRUE(state_.tab_cache_warm);
}

TEST_F(NotesStore, DeleteTellsRemovedFromMissingAndKeepsAFailedTabInPlace) {
  EXPECT_FALSE(testing::ok(delete_tab_file(state_, "gone")));
  EXPECT_FALSE(state_.tab_cache.contains("gone"));

  // A folder with a tab file's name cannot be unlinked: the tab is still there, so neither the
  // cache nor the agent's set may say it is gone.
  std::filesystem::create_directories(tab("dir"));
  state_.agent_created_tab_ids.insert("dir");
  state_.tab_cache["dir"] = NoteFile{.title = "kept"};
  auto deleted = delete_tab_file(state_, "dir");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "Is a directory (os error 21)");
  EXPECT_TRUE(state_.agent_created_tab_ids.contains("dir"));
  EXPECT_EQ(state_.tab_cache.at("dir")->title, "kept");

  EXPECT_EQ(delete_tab_file(state_, "a b").error().message,
            "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed");
}

TEST_F(NotesStore, ReadStoredTabFileTellsMissingFromBroken) {
  EXPECT_EQ(testing::ok(read_stored_tab_file(state_, "none")), std::optional<std::string>{});
  write_file(tab("t"), kMinimal);
  EXPECT_EQ(testing::ok(read_stored_tab_file(state_, "t")), std::optional<std::string>(kMinimal));
  write_file(tab("bin"), "\xFF");
  EXPECT_EQ(read_stored_tab_file(state_, "bin").error().message, "stream did not contain valid UTF-8");
  std::filesystem::create_directories(tab("dir"));
  EXPECT_EQ(read_stored_tab_file(state_, "dir").error().message, "Is a directory (os error 21)");
  EXPECT_EQ(read_stored_tab_file(state_, "").error().message, "invalid id (length 0)");
  std::filesystem::remove_all(tabs());
  EXPECT_EQ(testing::ok(read_stored_tab_file(state_, "t")), std::optional<std::string>{});
}

class StoreNoteFile : public testing::NotesFixture {
 protected:
  void SetUp() override {
    NotesFixture::SetUp();
    write_file(index(),
               R"([{"id":"note","title":"Old","file_path":"","group":"g","category_id":"ws"},)"
               R"({"id":"file","title":"F","file_path":"/doc.md"}])");
    write_file(tab("note"), R"({"title":"Old","content":"C","zz":1,"aa":{"b":1,"a":2}})");
    write_file(tab("file"), R"({"title":"F","content":"C"})");
  }
};

TEST_F(StoreNoteFile, ANewTitleRewritesTabFileAndIndex) {
  auto view = store_note_file(lock_, "note", "New", "Body");
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_TRUE(*view);
  EXPECT_EQ((*view)->title, "New");
  EXPECT_EQ((*view)->content, "Body");
  EXPECT_EQ((*view)->group, "g");
  EXPECT_EQ((*view)->category_id, "ws");
  EXPECT_EQ(read_file(tab("note")),
            R"({"title":"New","content":"Body","file_path":"","is_dirty":false,"group":null,"color":null,"threads":[],"highlights":[],"images":{},"aa":{"a":2,"b":1},"zz":1})");
  EXPECT_TRUE(read_file(index()).starts_with(R"([{"id":"note","title":"New",)"));
  lock_.with_lock([](NotesState& state) {
    ASSERT_TRUE(state.session_index_cache);
    EXPECT_EQ((*state.session_index_cache)[0].title, "New");
    EXPECT_EQ(state.tab_cache.at("note")->content, "Body");
  });
}

TEST_F(StoreNoteFile, ContentAloneLeavesTheIndexUntouched) {
  const std::string before = read_file(index());
  auto view = store_note_file(lock_, "note", std::nullopt, "");
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->content, "");
  EXPECT_EQ((*view)->title, "Old");
  EXPECT_EQ(read_file(index()), before);
}

TEST_F(StoreNoteFile, OnlyNotesOfTheStoreAreFound) {
  const std::string file_tab = read_file(tab("file"));
  for (const char* id : {"file", "unindexed", "bad id"}) {
    auto view = store_note_file(lock_, id, "X", "Y");
    ASSERT_TRUE(view) << id;
    EXPECT_FALSE(*view) << id;
  }
  EXPECT_EQ(read_file(tab("file")), file_tab);
  EXPECT_FALSE(std::filesystem::exists(tab("unindexed")));
}

TEST_F(StoreNoteFile, AFailedIndexWriteKeepsTheTabFileAndUnloadsTheIndex) {
  lock_.with_lock([](NotesState& state) { (void)cached_session_index(state); });
  // The tab file takes the next temporary name, the index the one after it.
  testing::block_atomic_write(index(), 1);
  auto view = store_note_file(lock_, "note", "New", std::nullopt);
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().message.starts_with("write session index: ")) << view.error().message;
  EXPECT_TRUE(read_file(tab("note")).starts_with(R"({"title":"New")"));
  EXPECT_TRUE(read_file(index()).starts_with(R"([{"id":"note","title":"Old")"));
  lock_.with_lock([](NotesState& state) { EXPECT_FALSE(state.session_index_cache); });
}

// An agent's update reads the note's file at most once, to load it: the write over it trusts
// what the store knows of the file while it is unchanged (the last update's file, or the page's
// save loaded). One changed behind the store's back is judged again, and set aside when damaged.
TEST_F(StoreNoteFile, AnUpdateReadsTheFileOnceAndAgainOnlyWhenItChanged) {
  ASSERT_TRUE(store_note_file(lock_, "note", std::nullopt, "First"));
  arm_io_fault(IoStep::Open, 1, EIO);
  auto view = store_note_file(lock_, "note", std::nullopt, "Body");
  EXPECT_EQ(io_steps_counted(IoStep::Open), 0u);
  disarm_io_faults();
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_TRUE(*view);
  EXPECT_TRUE(read_file(tab("note")).starts_with(R"({"title":"Old","content":"Body",)"));

  ASSERT_TRUE(lock_.with_lock([](NotesState& state) {
    return write_session_tab_file(state, "note", SessionTab{.title = "Page", .content = "Saved"});
  }));
  arm_io_fault(IoStep::Open, 2, EIO);  // the load's open goes through, a second would fail
  view = store_note_file(lock_, "note", std::nullopt, "Body");
  EXPECT_EQ(io_steps_counted(IoStep::Open), 1u);
  disarm_io_faults();
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_TRUE(*view);
  EXPECT_TRUE(read_file(tab("note")).starts_with(R"({"title":"Page","content":"Body",)"));

  const std::string damaged = R"({"title":"Other","content":"cut)";
  write_file(tab("note"), damaged);
  arm_io_fault(IoStep::Open, 1000, EIO);  // counts the opens, failing none
  view = store_note_file(lock_, "note", std::nullopt, "Again");
  EXPECT_EQ(io_steps_counted(IoStep::Open), 1u);
  disarm_io_faults();
  ASSERT_TRUE(view && *view);
  EXPECT_TRUE(read_file(tab("note")).starts_with(R"({"title":"Page","content":"Again",)"));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(tabs())) {
    if (entry.path().filename().string().starts_with("note.json.bad-")) kept.push_back(read_file(entry.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

// A snapshot shares the cached notes and keeps them as they were: a write after it replaces the
// cache entry, never the note that the snapshot holds.
TEST_F(StoreNoteFile, ASnapshotKeepsItsNotesWhileTheStoreChanges) {
  write_file(index(),
             R"([{"id":"note","title":"Old","file_path":"","category_id":"ws"},{"id":"file","title":"F","file_path":"/doc.md"},)"
             R"({"id":"nofile","title":"N","file_path":""}])");
  const auto first = snapshot_notes(lock_);
  const NoteSnapshot& before = *first;
  ASSERT_EQ(before.index->size(), 3u);
  ASSERT_EQ(before.notes.size(), 3u);
  EXPECT_EQ((*before.index)[0].id, "note");
  EXPECT_EQ((*before.index)[0].category_id, "ws");
  EXPECT_EQ((*before.index)[1].file_path, "/doc.md");
  ASSERT_TRUE(before.notes[0] && before.notes[1]);
  EXPECT_EQ(before.notes[2], nullptr);
  // The first snapshot filled the cache; with nothing changed since, the next is the same one.
  const auto again = snapshot_notes(lock_);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->notes[0], before.notes[0]);
  EXPECT_EQ(again->index, before.index);

  ASSERT_TRUE(store_note_file(lock_, "note", "Renamed", "Changed"));
  EXPECT_EQ(before.notes[0]->note().content, "C");
  EXPECT_EQ((*before.index)[0].title, "Old");
  const auto after = snapshot_notes(lock_);
  EXPECT_EQ(after->notes[0]->note().content, "Changed");
  EXPECT_EQ((*after->index)[0].title, "Renamed");
  EXPECT_EQ(after->notes[1], before.notes[1]);
}

// The fold is made once per note and kept with it; ASCII-only changes need none.
TEST(SharedNote, FoldsItsContentOnce) {
  const SharedNote accented(NoteFile{.content = "\u00c9T\u00c9 Plage"});
  EXPECT_FALSE(accented.searches_content());
  EXPECT_EQ(accented.search_text(), "\u00e9t\u00e9 plage");
  EXPECT_EQ(accented.search_text().data(), accented.search_text().data());
  const SharedNote plain(NoteFile{.content = "Plain \u00e9t\u00e9"});
  EXPECT_TRUE(plain.searches_content());
  EXPECT_EQ(plain.search_text().data(), plain.note().content.data());
}

// Memos are found by their type and key, kept once per key, at most kMaxMemos of them, and
// read by many threads while others keep theirs.
TEST(SharedNote, KeepsMemosByTypeAndKey) {
  struct OtherMemo : NoteMemo {};
  const SharedNote note(NoteFile{.content = "C"});
  const auto is = [](std::string text) { return [text](const TextMemo& memo) { return memo.text == text; }; };
  EXPECT_EQ(note.find_memo<TextMemo>(kAnyText), nullptr);
  note.offer_memo(std::make_unique<const OtherMemo>(), [](const OtherMemo&) { return true; });
  EXPECT_EQ(note.find_memo<TextMemo>(kAnyText), nullptr);
  note.offer_memo(std::make_unique<const TextMemo>("a"), is("a"));
  const TextMemo* first = note.find_memo<TextMemo>(is("a"));
  ASSERT_NE(first, nullptr);
  note.offer_memo(std::make_unique<const TextMemo>("a"), is("a"));
  EXPECT_EQ(note.find_memo<TextMemo>(is("a")), first);  // the same key is kept once
  EXPECT_EQ(note.find_memo<TextMemo>(is("b")), nullptr);

  // Threads offer keys while others look: each key found is whole, and no more are kept than
  // the note has room for (one place holds OtherMemo).
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&note, &is, t] {
      for (int round = 0; round < 200; ++round) {
        const std::string key = std::to_string((t + round) % 6);
        if (const TextMemo* found = note.find_memo<TextMemo>(is(key))) {
          EXPECT_EQ(found->text, key);
        } else {
          note.offer_memo(std::make_unique<const TextMemo>(key), is(key));
        }
      }
    });
  }
  threads.clear();
  std::size_t kept = 0;
  for (const char* key : {"a", "0", "1", "2", "3", "4", "5"}) kept += note.find_memo<TextMemo>(is(key)) != nullptr;
  EXPECT_EQ(kept, SharedNote::kMaxMemos - 1);
  EXPECT_EQ(note.find_memo<TextMemo>(is("a")), first);
}

}  // namespace
}  // namespace torvane
