// The page's tab commands over a scratch data folder: what they answer and what they leave on
// disk and in the caches.
#include "cmd/notes/tab_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "cmd/notes/notes_fixture.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "util/io_faults.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// The full form of a tab record, with each optional key written out at its default. A sparser file
// comes back from load_tab as exactly this text, so it serves both as file content and as expected
// reply.
constexpr const char* kTab =
    R"({"title":"T","content":"C","file_path":"","is_dirty":false,"group":null,"color":null,"threads":[],"highlights":[],"images":{}})";

SessionTab tab_titled(std::string title) {
  return SessionTab{.title = std::move(title), .content = "C"};
}

// Builds the index text with the store's own serialiser, so it reads back whole. Each id doubles
// as its title and the path stays empty.
std::string index_of(std::initializer_list<const char*> ids) {
  std::vector<TabMeta> list;
  for (const char* id : ids) list.push_back(TabMeta{.id = id, .title = id, .file_path = ""});
  return serialize_tab_metas(list);
}

class TabCommands : public testing::NotesFixture {
 protected:
  // A tab file written `age` ago.
  void old_file(const std::string& name, std::chrono::seconds age = 3600s) {
    // The content goes in before the age is set, because a later write would make the file new
    // again.
    write_file(tabs() / name, kTab);
    age_file(tabs() / name, age);
  }
  // The name is a path relative to the tabs folder with its suffix, so it can also reach files
  // such as "sub/F.json".
  bool tab_exists(const std::string& name) const { return std::filesystem::exists(tabs() / name); }
};

TEST_F(TabCommands, LoadTabAnswersTheNormalisedRecordOrNull) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::optional<std::string> reply;
  };
  // Unknown keys are dropped and missing optional ones filled in ("extra"). A missing required
  // key, a malformed thread or anything after the object turns the whole reply into null. A
  // highlight whose text is null loses that key.
  const Case cases[] = {
      {"missing", "", std::nullopt},
      {"extra", R"({"title":"T","content":"C","file_path":"","is_dirty":false,"agent":1})", kTab},
      {"no_dirty", R"({"title":"T","content":"C","file_path":""})", std::nullopt},
      {"bad_thread",
       R"({"title":"T","content":"C","file_path":"","is_dirty":false,"threads":[{"id":"t","from":0,"to":0}]})",
       std::nullopt},
      {"trailing", std::string(kTab) + " x", std::nullopt},
      {"empty_text", " ", std::nullopt},
      {"null_text",
       R"({"title":"T","content":"C","file_path":"","is_dirty":false,"highlights":[{"from":0,"to":1,"color":"y","text":null}]})",
       R"({"title":"T","content":"C","file_path":"","is_dirty":false,"group":null,"color":null,"threads":[],"highlights":[{"from":0,"to":1,"color":"y"}],"images":{}})"},
  };
  for (const Case& c : cases) {
    // An empty string here means that no file is written, which is why the blank file in the table
    // holds one space.
    if (!c.file.empty()) write_file(tab(c.name), c.file);
    auto reply = load_tab(lock_, c.name);
    // A missing or unparseable file is still a successful answer that holds null. The errors are
    // checked apart, below the loop.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(*reply, c.reply) << c.name;
  }
  // All 65 characters are allowed ones, so only the length can be the reason for the refusal.
  EXPECT_EQ(load_tab(lock_, std::string(65, 'a')).error().message, "invalid id (length 65)");
  EXPECT_EQ(load_tab(lock_, "a.b").error().message,
            "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed");
  // The byte FE occurs nowhere in valid UTF-8. Unlike text that is merely bad JSON, such a file
  // gives an error and not null.
  write_file(tab("bytes"), "\xFE");
  EXPECT_EQ(load_tab(lock_, "bytes").error().message, "stream did not contain valid UTF-8");
  // Loading neither uses nor fills the tab cache.
  lock_.with_lock([](NotesState& state) { EXPECT_TRUE(state.tab_cache.empty()); });
}

TEST_F(TabCommands, SaveTabReplacesTheFileWholeAndDropsTheCacheEntry) {
  write_file(tab("t"), R"({"title":"old","content":"C","agent_key":true})");
  // The old record is loaded through the store first, so that the check for a dropped cache entry
  // below has something to drop.
  lock_.with_lock([](NotesState& state) { ASSERT_NE(load_note_file(state, "t"), nullptr); });
  SessionTab saved = tab_titled("new");
  saved.images = {{"b", "2"}, {"a", "1"}};
  saved.threads = {Thread{.id = "th", .selected_text = "q"}};
  ASSERT_TRUE(save_tab(lock_, "t", saved));
  // Comparing with the serialiser's text of the same struct pins the whole file: nothing of the
  // old record, such as agent_key, is merged in.
  EXPECT_EQ(read_file(tab("t")), serialize_session_tab(saved));
  EXPECT_EQ(read_file(tab("t")).find("agent_key"), std::string::npos);
  lock_.with_lock([](NotesState& state) { EXPECT_FALSE(state.tab_cache.contains("t")); });
  EXPECT_EQ(testing::ok(load_tab(lock_, "t")), std::optional<std::string>(serialize_session_tab(saved)));
  EXPECT_EQ(save_tab(lock_, "", saved).error().message, "invalid id (length 0)");
}

TEST_F(TabCommands, BulkSaveWritesWhatItCanAndNamesTheRest) {
  // The refused id stands in the middle, to show that the requests after it are still written, and
  // "third" comes twice, to show that requests are taken in order.
  const std::vector<SaveTabRequest> requests{
      {"first", tab_titled("1")}, {"bad id", tab_titled("2")}, {"third", tab_titled("3")},
      {"third", tab_titled("3b")}};
  auto saved = save_tabs_bulk(lock_, requests);
  ASSERT_FALSE(saved);
  // One failure is enough to make the whole call an error, even though the other tabs are on disk
  // by then. The message gives the id, a colon and the reason.
  EXPECT_EQ(saved.error().message,
            "bad id: invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed");
  EXPECT_EQ(read_file(tab("first")), serialize_session_tab(tab_titled("1")));
  // The later of two requests for the same id wins, so the file holds "3b" and not "3".
  EXPECT_EQ(read_file(tab("third")), serialize_session_tab(tab_titled("3b")));

  auto two = save_tabs_bulk(lock_, {{"", tab_titled("x")}, {"a.b", tab_titled("y")}});
  // Several failures are joined with "; " in request order. The empty id leaves nothing in front
  // of its colon.
  EXPECT_EQ(two.error().message,
            ": invalid id (length 0); a.b: invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed");
  EXPECT_TRUE(save_tabs_bulk(lock_, {}));
}

TEST_F(TabCommands, DeleteTabTwiceSucceedsBothTimes) {
  write_file(tab("t"), kTab);
  EXPECT_TRUE(delete_tab(lock_, "t"));
  EXPECT_FALSE(std::filesystem::exists(tab("t")));
  // A file that is already gone counts as deleted, so a repeated call is no error; an invalid id
  // still is.
  EXPECT_TRUE(delete_tab(lock_, "t"));
  EXPECT_EQ(delete_tab(lock_, "a b").error().message,
            "invalid id: only A-Z, a-z, 0-9, '_' and '-' are allowed");
}

TEST_F(TabCommands, PruneRemovesOnlyOldTabFilesTheIndexDoesNotName) {
  write_file(index(), index_of({"A", "B"}));
  // All seven are an hour old, but only C.json can go. A and B are in the index, "E.JSON" and
  // "notes.txt" lack the exact suffix, and "a b" and the empty name are not valid ids.
  for (const char* name : {"A.json", "B.json", "C.json", "E.JSON", "notes.txt", "a b.json", ".json"}) {
    old_file(name);
  }
  // Age alone decides these two, as neither is in the index: 60 seconds keeps D.json and 601
  // seconds lets edge.json go, so the limit lies between them.
  old_file("D.json", 60s);
  old_file("edge.json", 601s);
  std::filesystem::create_directories(tabs() / "sub");
  // An old, unnamed tab file one level down stays, because prune does not descend into subfolders.
  old_file("sub/F.json");
  // A folder with a tab file's name is not a tab file. It is aged as well, so that its age cannot
  // be what keeps it.
  std::filesystem::create_directories(tabs() / "G.json");
  age_file(tabs() / "G.json", 3600s);
  // Being listed as made by an agent does not protect an old file that the index leaves out. Prune
  // has to take the id out of this set along with the file.
  lock_.with_lock([](NotesState& state) { state.agent_created_tab_ids.insert("C"); });

  // The two are C.json and edge.json.
  EXPECT_EQ(prune_tab_files(lock_), 2u);
  for (const char* kept : {"A.json", "B.json", "D.json", "E.JSON", "notes.txt", "a b.json", ".json",
                           "sub/F.json", "G.json"}) {
    EXPECT_TRUE(tab_exists(kept)) << kept;
  }
  EXPECT_FALSE(tab_exists("C.json"));
  EXPECT_FALSE(tab_exists("edge.json"));
  lock_.with_lock([](NotesState& state) {
    // Prune leaves the index it read in the cache, here with the entries A and B.
    ASSERT_TRUE(state.session_index_cache);
    EXPECT_EQ(state.session_index_cache->size(), 2u);
    EXPECT_FALSE(state.agent_created_tab_ids.contains("C"));
    EXPECT_FALSE(state.tab_cache.contains("C"));
  });
}

TEST_F(TabCommands, PruneWithAnEmptyIndexRemovesEveryOldTabFileAndWithAMissingOneNone) {
  old_file("A.json");
  old_file("B.json", 10s);
  write_file(index(), "[]");
  // An index of "[]" was read whole and names no tab, so A.json goes. B.json is just as unnamed
  // but only 10 seconds old.
  EXPECT_EQ(prune_tab_files(lock_), 1u);
  old_file("C.json");
  std::filesystem::remove(index());
  // A missing index says nothing about which tabs are wanted, so C.json stays although it is an
  // hour old.
  EXPECT_EQ(prune_tab_files(lock_), 0u);
  EXPECT_TRUE(tab_exists("B.json"));
  EXPECT_TRUE(tab_exists("C.json"));
}

// A listing that fails decides nothing: prune removes no file when the data folder (the
// set-aside indexes) or the tabs folder cannot be listed, and a lost index whose tab files
// cannot be listed is refused until they can, so nothing is saved over it.
TEST_F(TabCommands, AListingThatFailsIsAnErrorAndRemovesNothing) {
  old_file("A.json");
  write_file(index(), "[]");
  // Prune makes two listings, and each round lets a different one fail. A.json would be removed if
  // either failure were taken for an empty folder.
  for (const std::uint64_t nth : {1u, 2u}) {
    arm_io_fault(IoStep::List, nth, EMFILE);
    auto pruned = prune_tab_files(lock_);
    // The fault is disarmed before the assertions, because a failed ASSERT leaves the test at once
    // and would leave it armed.
    disarm_io_faults();
    ASSERT_FALSE(pruned) << nth;
    EXPECT_EQ(pruned.error().message, "prune tab files: Too many open files (os error 24)") << nth;
    EXPECT_TRUE(tab_exists("A.json")) << nth;
  }

  write_file(index(), "[{\"id\":");  // damaged: lost
  arm_io_fault(IoStep::List, 1, EMFILE);
  auto loaded = load_session_index(lock_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "read session index: list tab files: Too many open files (os error 24)");
  // Armed afresh, so that the first listing made by the save fails as well.
  arm_io_fault(IoStep::List, 1, EMFILE);
  auto saved = save_session_index(lock_, {});
  disarm_io_faults();
  ASSERT_FALSE(saved);
  // The nested prefixes show the path: a save reads the stored index first, and that read needs
  // the list of tab files because the index is damaged.
  EXPECT_EQ(saved.error().message, "write session index: read session index: list tab files: Too many open files (os error 24)");
  EXPECT_EQ(read_file(index()), "[{\"id\":");
  // Once the folder lists, the loss is noted as ever: a copy names the tab, and prune keeps it.
  EXPECT_EQ(testing::ok(load_session_index(lock_)), "[]");
  // A.json is an hour old and the load above answered "[]", yet it stays. The same answer from an
  // intact index would have let it go.
  EXPECT_EQ(testing::ok(prune_tab_files(lock_)), 0u);
  EXPECT_TRUE(tab_exists("A.json"));
}

// What a writer's reader does not take, that writer never saw: the write keeps it whole under
// the set-aside name before replacing it. The page goes by the page's reader (a file without
// `is_dirty` loads as null there), an agent's write by the agent interface's.
TEST_F(TabCommands, ATabFileItsWriterCannotReadKeepsEveryByteThroughTheSave) {
  // A record that both readers take. Several cases below spoil it in one way each, such as three
  // bytes in front or text behind.
  const std::string whole = R"({"title":"Keep me","content":"precious text","file_path":"","is_dirty":false})";
  struct Case {
    const char* name;
    std::string bytes;
    bool page_keeps;
    bool agent_keeps;
  };
  // The two flags differ only for "agent form only", which lacks file_path and is_dirty: the
  // page's reader refuses it and the agents' reader takes it.
  const Case cases[] = {
      {"truncated", R"({"title": "Keep me", "content": "precious text", "file_path": "")", true, true},
      {"wrong type", R"({"title":"Keep me","content":"precious text","file_path":"","is_dirty":"no"})", true, true},
      {"byte-order mark", "\xEF\xBB\xBF" + whole, true, true},
      {"text after", whole + " x", true, true},
      {"duplicate key", R"({"title":"Keep me","title":"me","content":"precious text","file_path":"","is_dirty":false})", true, true},
      {"invalid byte", R"({"title":"Keep me","content":"precious )" "\xFF" R"( text","file_path":"","is_dirty":false})", true, true},
      {"agent form only", R"({"title":"Keep me","content":"precious text"})", true, false},
      {"readable", whole, false, false},
  };
  enum class Writer { SaveTab, Bulk, Agent };
  int next = 0;
  for (const Case& c : cases) {
    // Each pair of case and writer gets its own id, t0 to t23, so a copy left by one round is not
    // counted in another.
    for (const Writer writer : {Writer::SaveTab, Writer::Bulk, Writer::Agent}) {
      const std::string id = "t" + std::to_string(next++);
      write_file(tab(id), c.bytes);
      if (writer != Writer::Agent) {
        auto loaded = load_tab(lock_, id);
        // What the page cannot take shows up either as an error (the invalid byte) or as null (the
        // other cases). This ties the page_keeps flag to what load_tab really does.
        EXPECT_TRUE(c.page_keeps ? !loaded || !*loaded : loaded && *loaded) << c.name;
      }
      if (writer == Writer::SaveTab) {
        ASSERT_TRUE(save_tab(lock_, id, tab_titled("new"))) << c.name;
      }
      if (writer == Writer::Bulk) {
        ASSERT_TRUE(save_tabs_bulk(lock_, {{id, tab_titled("new")}})) << c.name;
      }
      if (writer == Writer::Agent) {
        ASSERT_TRUE(lock_.with_lock([&](NotesState& state) { return store_note_file(state, id, NoteFile{.title = "new"}); }))
            << c.name;
      }
      // Only the start is compared, because the rest of the record differs between the page's
      // writers and the agent's.
      EXPECT_TRUE(read_file(tab(id)).starts_with(R"({"title":"new")")) << c.name;
      std::vector<std::string> kept;
      for (const auto& entry : std::filesystem::directory_iterator(tabs())) {
        // The id is followed by the full ".json.bad-", so the copies of t1 are not mixed up with
        // those of t10.
        if (entry.path().filename().string().starts_with(id + ".json.bad-")) kept.push_back(read_file(entry.path()));
      }
      const bool keeps = writer == Writer::Agent ? c.agent_keeps : c.page_keeps;
      // Comparing lists demands exactly one copy with the old bytes, or none at all.
      EXPECT_EQ(kept, keeps ? std::vector<std::string>{c.bytes} : std::vector<std::string>{})
          << c.name << " by writer " << static_cast<int>(writer);
    }
  }
}

// A save over the file the last save wrote does not open it: the store knows the file sound and
// it is unchanged since. One changed behind the store's back (rewritten, touched, opened to
// other users, or written in the agents' form) is read and judged as before, and set aside
// whole when the page cannot take it.
TEST_F(TabCommands, ASaveJudgesTheOldFileOnlyWhenItMayHaveChanged) {
  const std::string damaged = R"({"title":"Kept","content":"cut sh)";
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> change;  // none: the file is left alone
    bool set_aside;
  };
  // Mode 0602 lets other users write to the file. Its bytes are still those of the first save, yet
  // this case expects them to be set aside, while a mere change of time does not lead to a copy.
  const Case cases[] = {
      {"unchanged", nullptr, false},
      {"rewritten, damaged", [&](const std::string& id) { write_file(tab(id), damaged); }, true},
      {"rewritten, sound", [&](const std::string& id) { write_file(tab(id), kTab); }, false},
      {"touched", [&](const std::string& id) { age_file(tab(id), 5s); }, false},
      {"open to every user", [&](const std::string& id) { ASSERT_EQ(::chmod(tab(id).c_str(), 0602), 0); }, true},
      {"written by an agent",
       [&](const std::string& id) {
         ASSERT_TRUE(lock_.with_lock([&](NotesState& state) { return store_note_file(state, id, NoteFile{.title = "A"}); }));
       },
       false},
  };
  int next = 0;
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(next++);
    // The first save is what makes the file known to the store; the change then happens without
    // the page's save knowing of it.
    ASSERT_TRUE(save_tab(lock_, id, tab_titled("first"))) << c.name;
    if (c.change) c.change(id);
    // Read after the change, so it is both what a refused save must leave in place and what a
    // set-aside copy must hold.
    const std::string before = read_file(tab(id));
    // The fault serves as a probe. A save that opens the old file fails with EIO, and one that
    // never opens it succeeds with a count of 0.
    arm_io_fault(IoStep::Open, 1, EIO);
    auto saved = save_tab(lock_, id, tab_titled("second"));
    const std::uint64_t opened = io_steps_counted(IoStep::Open);
    disarm_io_faults();
    if (!c.change) {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(opened, 0u);
    } else {
      // The old file was opened to be judged; the refused read leaves it as it was.
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().message, "write tab " + id + ": " + os_error_text(EIO)) << c.name;
      EXPECT_EQ(read_file(tab(id)), before) << c.name;
      // With the fault gone the same save goes through, and only now may a copy appear.
      ASSERT_TRUE(save_tab(lock_, id, tab_titled("second"))) << c.name;
    }
    EXPECT_EQ(read_file(tab(id)), serialize_session_tab(tab_titled("second"))) << c.name;
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(tabs())) {
      if (entry.path().filename().string().starts_with(id + ".json.bad-")) kept.push_back(read_file(entry.path()));
    }
    EXPECT_EQ(kept, c.set_aside ? std::vector<std::string>{before} : std::vector<std::string>{}) << c.name;
  }
}

// The interface's start-up order (load what is there, save what it shows, prune) after the
// index was damaged or lost, with the page's save or an agent's write in between: no tab file
// goes, in that run or the next. The Part's rule still prunes against an index read whole.
TEST_F(TabCommands, APruneAfterALostIndexRemovesNoTabThatNoOneLetGo) {
  // The index breaks off inside the entry for tabB, so tabA's entry is still readable in the text
  // but the list as a whole is not.
  const std::string damaged = R"([{"id":"tabA","title":"Keep me","file_path":""},{"id":"tabB","ti)";
  const std::vector<TabMeta> one_tab{TabMeta{.id = "fresh", .title = "F", .file_path = ""}};
  enum class Save { Empty, OneTab, Agent };
  for (const std::optional<std::string>& stored : {std::optional<std::string>(damaged), std::optional<std::string>()}) {
    for (const Save save : {Save::Empty, Save::OneTab, Save::Agent}) {
      const std::string what = (stored ? "damaged index, save " : "missing index, save ") + std::to_string(static_cast<int>(save));
      // Each combination starts from an empty data folder, since set-aside copies from an earlier
      // one would change what prune may do.
      std::filesystem::remove_all(data());
      std::filesystem::create_directories(tabs());
      for (const char* name : {"tabA.json", "tabB.json"}) old_file(name, 7200s);
      if (stored) write_file(index(), *stored);
      for (int run = 0; run < 2; ++run) {
        // Nothing cached carries over to the second run, so whatever protects the old tabs then
        // must come from the disk.
        NotesLock notes{DataFolder(data())};  // a fresh start of the program
        const std::string shown = load_session_index(notes).value_or("(refused)");
        if (run == 0) {
          // Only the first run has a fixed answer; by the second, the index holds whatever was
          // saved in between.
          EXPECT_EQ(shown, "[]") << what;
        }
        EXPECT_EQ(prune_tab_files(notes), 0u) << what << ", run " << run;
        if (save == Save::Agent) {
          // What an agent's note creation does: the entry goes after the cached index.
          ASSERT_TRUE(notes.with_lock([&](NotesState& state) {
            // The new entry is added to a copy of the cached list, and its id is noted before the
            // list is moved into the write.
            std::vector<TabMeta> index = cached_session_index(state);
            index.push_back(TabMeta{.id = "agent" + std::to_string(run), .title = "A", .file_path = ""});
            state.agent_created_tab_ids.insert(index.back().id);
            return write_session_index(state, std::move(index));
          })) << what;
        } else {
          // Neither list names tabA or tabB. Taken for a complete index, it would let prune remove
          // both, as they are two hours old.
          ASSERT_TRUE(save_session_index(notes, save == Save::Empty ? std::vector<TabMeta>{} : one_tab)) << what;
        }
        EXPECT_EQ(prune_tab_files(notes), 0u) << what << ", run " << run;
        EXPECT_TRUE(tab_exists("tabA.json") && tab_exists("tabB.json")) << what << ", run " << run;
      }
      if (!stored) continue;
      std::vector<std::string> copies;
      for (const auto& entry : std::filesystem::directory_iterator(data())) {
        if (entry.path().filename().string().starts_with("session_index.json.bad-")) copies.push_back(read_file(entry.path()));
      }
      // There may be other copies as well, so the damaged text only has to be among them.
      EXPECT_NE(std::find(copies.begin(), copies.end(), damaged), copies.end()) << what;
    }
  }
}

TEST_F(TabCommands, PruneRemovesNothingWhenTheIndexCannotBeRead) {
  old_file("A.json");
  // An entry without file_path, a byte that is not UTF-8 and an empty file: each counts as
  // unreadable and not as an index without tabs.
  for (const std::string& broken : {std::string("[{\"id\":\"A\",\"title\":\"A\"}]"),
                                   std::string("\xFF"), std::string("")}) {
    write_file(index(), broken);
    EXPECT_EQ(prune_tab_files(lock_), 0u) << broken;
    EXPECT_TRUE(tab_exists("A.json"));
    // Prune leaves the unreadable index in place, byte for byte.
    EXPECT_EQ(read_file(index()), broken);
  }
}

TEST_F(TabCommands, PruneWithoutATabsFolderAnswersZero) {
  std::filesystem::remove_all(tabs());
  // A tabs folder that does not exist is a success with nothing to remove, unlike one that exists
  // but cannot be listed.
  EXPECT_EQ(prune_tab_files(lock_), 0u);
}

TEST_F(TabCommands, SessionIndexCommandsRereadAndMerge) {
  EXPECT_EQ(load_session_index(lock_), "[]");
  lock_.with_lock([](NotesState& state) {
    // A missing index is cached as an empty list, which is different from having no cached list.
    ASSERT_TRUE(state.session_index_cache);
    EXPECT_TRUE(state.session_index_cache->empty());
  });
  write_file(index(), R"([{"id":"A","title":"A","file_path":"","z":1,"b":2}])");
  // The file was changed behind the cached empty list, and the load still sees it. Absent known
  // fields come back as null, and the unknown keys are kept after them in name order, b before z.
  EXPECT_EQ(load_session_index(lock_),
            R"([{"id":"A","title":"A","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null,"b":2,"z":1}])");
  ASSERT_TRUE(save_session_index(lock_, {TabMeta{.id = "B", .title = "B", .file_path = "/b"}}));
  // The saved list decides which entries remain: A is not in it and goes, along with its extra
  // keys.
  EXPECT_EQ(read_file(index()), R"([{"id":"B","title":"B","file_path":"/b","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null}])");
}

}  // namespace
}  // namespace torvane
