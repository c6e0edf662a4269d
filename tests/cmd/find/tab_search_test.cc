/*
 * Checks search_tabs from the counting of hits to the text it reads: limits, cancelling by number,
 * regular expressions, snippets, and the choice between handed-over content, a user's file and a
 * stored tab. Searches made through search() share one FindState for the whole program, so each
 * needs a number no lower than the highest seen, which next_gen() supplies. The TabTexts tests put
 * files on disk, search, change the files and search again, to show that text kept from an earlier
 * search never hides a change. They sleep past one second because fresh time stamps are treated
 * differently from settled ones.
 */
#include "cmd/find/tab_search.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/files/files_fixture.h"
#include "cmd/notes/notes_state.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/access/path_grants.h"
#include "support/env_data_folder.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// The last flag makes the query a regular expression. It is false here, so every character of the
// query stands for itself.
SearchOptions literal(std::string query) { return {std::move(query), true, false, false}; }

// One find state for the whole program, as an application has; each search gets a gate and
// notes of its own, which read the test's data folder.
FindState& find_state() {
  static FindState state;
  return state;
}

// The gate and the notes end with the call, so of the objects given to search_tabs only the find
// state carries over to the next search. A new gate each time also means that a grants file
// deleted between two searches counts for the second.
Result<TabSearchResult> search(std::uint64_t gen, const SearchOptions& options, const std::vector<TabSearchInput>& tabs) {
  PathGate gate(testing::env_data_folder(), testing::env_home_folder());
  NotesLock notes(testing::env_data_folder());
  Runtime runtime;
  return search_tabs(runtime, find_state(), TabSources{gate, notes}, gen, options, tabs);
}

// One above the highest number seen so far, whichever tests ran before. A fixed number would be
// cancelled as stale once another test had gone past it.
std::uint64_t next_gen() { return find_state().generation.load() + 1; }

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The tabs share a budget of 2,000 hits, which twenty tabs of 100 use up. Tabs 20 to 24 return no
// hits but still report their total of 100, and truncated tells that hits were left out.
TEST(SearchTabs, CountsCapsAndSharesTheHitBudget) {
  std::vector<TabSearchInput> tabs;
  for (int i = 0; i < 25; ++i) tabs.push_back({"t" + std::to_string(i), repeat("x\n", 100), {}});
  auto result = search(next_gen(), literal("x"), tabs);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->tabs.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(result->tabs[i].id, "t" + std::to_string(i));
    EXPECT_EQ(result->tabs[i].total, 100u);
    EXPECT_EQ(result->tabs[i].hits.size(), i < 20 ? 100u : 0u) << i;
  }
  // Lines and occurrences count from zero, so the hundredth of each is 99.
  EXPECT_EQ(result->tabs[19].hits.back().line, 99u);
  EXPECT_EQ(result->tabs[19].hits.back().occurrence, 99u);
  EXPECT_TRUE(result->truncated);

  struct Case {
    int matches;
    std::uint64_t total;
    bool capped;
    bool truncated;
  };
  // Two limits act on a single tab. Hits stop at 100, so 101 matches keep their exact total but
  // set truncated. Counting stops at 10,000, and capped is set only if there is a further match:
  // 10,000 matches are an exact total, 10,001 give 10,000 with capped.
  const Case cases[] = {{100, 100, false, false}, {101, 101, false, true}, {10'000, 10'000, false, true},
                        {10'001, 10'000, true, true}};
  for (const auto& c : cases) {
    // A tab without a match is left out of the answer, so only the first of these two comes back.
    auto one = search(next_gen(), literal("ab"), {{"only", repeat("ab ", c.matches), {}}, {"none", "zz", {}}});
    ASSERT_EQ(one->tabs.size(), 1u);
    EXPECT_EQ(one->tabs[0].total, c.total) << c.matches;
    EXPECT_EQ(one->tabs[0].capped, c.capped) << c.matches;
    EXPECT_EQ(one->tabs[0].hits.size(), 100u) << c.matches;
    EXPECT_EQ(one->truncated, c.truncated) << c.matches;
  }
}

TEST(SearchTabs, AnOlderSearchNumberIsCancelledAtOnce) {
  // Far enough ahead that five - 1 is unused as well. With the counter at 10, five is 15 and the
  // older search asks with 14.
  const std::uint64_t five = next_gen() + 4;
  auto newer = search(five, literal("a"), {{"t", "a", {}}});
  EXPECT_FALSE(newer->cancelled);
  EXPECT_EQ(newer->tabs.size(), 1u);
  auto older = search(five - 1, literal("a"), {{"t", "a", {}}});
  EXPECT_TRUE(older->cancelled);
  EXPECT_TRUE(older->tabs.empty());
  EXPECT_EQ(older->gen, five - 1);
  EXPECT_FALSE(search(five, literal("a"), {{"t", "a", {}}})->cancelled);  // the same number is no newer one
  // An empty query answers at once but still raises the number.
  auto empty = search(five + 1, literal(""), {{"t", "a", {}}});
  EXPECT_TRUE(empty->tabs.empty());
  EXPECT_FALSE(empty->cancelled);
  EXPECT_EQ(find_state().generation.load(), five + 1);
  // This number was still good a few lines above; the empty query has since raised the counter
  // past it.
  EXPECT_TRUE(search(five, literal("a"), {{"t", "a", {}}})->cancelled);
}

// Only compiling can fail a search: a pattern that backtracking engines give up on is matched
// like any other, in every tab.
TEST(SearchTabs, FailsWholeOnlyForAPatternThatDoesNotCompile) {
  const std::vector<TabSearchInput> tabs = {{"no", repeat("a", 40) + "b", {}}, {"yes", "b\n" + repeat("a", 5000), {}}};
  auto result = search(next_gen(), SearchOptions{"(a+)+$", true, false, true}, tabs);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->tabs.size(), 1u);
  EXPECT_EQ(result->tabs[0].id, "yes");
  EXPECT_EQ(result->tabs[0].hits.at(0).line, 1u);
  // The syntax is valid, but the two repeats ask for 2,000 word characters in a row, which exceeds
  // what the compile step accepts. It gives a message of its own, apart from the parse error
  // below.
  EXPECT_EQ(search(next_gen(), SearchOptions{"\\w{1000}\\w{1000}", true, false, true}, tabs).error().message,
            "Pattern is too complex");
  EXPECT_TRUE(search(next_gen(), SearchOptions{"(a", true, false, true}, tabs)
                  .error()
                  .message.starts_with("regex parse error:"));
}

TEST(SearchTabs, SnippetsShowTheMatchInItsLine) {
  const std::string sixty = repeat("b", 60);
  const std::string fifty = repeat("c", 50);
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::string query;
    SearchHit hit;
  };
  // Up to 50 characters are kept before a match: 60 b's are cut to 50, exactly 50 c's are not cut.
  // A highlight covers at most 120 characters, so the long match runs from 2 to 122. Positions
  // count UTF-16 units: the emoji takes two and the space one, so "word" starts at 3. Blanks at
  // the ends of the line are dropped from the snippet, yet a highlight may reach past it, as 3 to
  // 5 does after "end". A match across a line break is highlighted only to the end of its first
  // line.
  const Case cases[] = {
      {"one\n" + sixty + "MATCH tail", "MATCH", {1, 0, repeat("b", 50) + "MATCH tail", 50, 55, true, false}},
      {fifty + "MATCH", "MATCH", {0, 0, fifty + "MATCH", 50, 55, false, false}},
      {"x " + repeat("m", 200) + " after", repeat("m", 200),
       {0, 0, "x " + repeat("m", 200) + " after", 2, 122, false, false}},
      {"say hi\r\nnext", "hi", {0, 0, "say hi", 4, 6, false, false}},
      {emoji + " word", "word", {0, 0, emoji + " word", 3, 7, false, false}},
      {"   lead  x", "x", {0, 0, "lead  x", 6, 7, false, false}},
      {"end   ", "  ", {0, 0, "end", 3, 5, false, false}},
      {"ab\ncd", "b\nc", {0, 0, "ab", 1, 2, false, false}},
  };
  for (const auto& c : cases) {
    auto result = search(next_gen(), literal(c.query), {{"t", c.text, {}}});
    ASSERT_EQ(result->tabs.size(), 1u) << c.text;
    EXPECT_EQ(result->tabs[0].hits[0], c.hit) << c.text;
  }
  // A 200-character match keeps 90 more characters after its highlight.
  auto long_line = search(next_gen(), literal(repeat("m", 200)), {{"t", repeat("m", 200) + repeat("z", 100), {}}});
  // The 90 characters count from the end of the capped highlight, not of the match: 120 + 90 =
  // 210, which is 200 m's and ten z's.
  const SearchHit& hit = long_line->tabs[0].hits[0];
  EXPECT_EQ(hit.snippet, repeat("m", 200) + repeat("z", 10));
  EXPECT_EQ(hit.hl_end, 120u);
  EXPECT_TRUE(hit.cut_end);
}

class TabTexts : public FilesFixture {
 protected:
  // A stored tab is found by its id, which is the file name without the extension.
  void store_tab(const std::string& id, const std::string& json) {
    fs::create_directories(base() / "appdata" / "torvane" / "tabs");
    write_file(base() / "appdata" / "torvane" / "tabs" / (id + ".json"), json);
  }
  // Each tab with hits as "id:first snippet".
  static std::vector<std::string> found(const std::vector<TabSearchInput>& tabs) {
    // Each call takes a new number, so a repeated call is a full search and not a cancelled one.
    auto result = search(next_gen(), literal("needle"), tabs);
    EXPECT_TRUE(result);
    std::vector<std::string> out;
    if (result) {
      // Reading the first hit needs no check: tabs without a match are left out, and the few
      // matches here stay far below the hit budget.
      for (const auto& tab : result->tabs) out.push_back(tab.id + ":" + tab.hits[0].snippet);
    }
    return out;
  }
  // The answer after changes: at once, once they have settled, and from what that search kept.
  static void expect_after_changes(const std::vector<TabSearchInput>& tabs, const std::vector<std::string>& after) {
    EXPECT_EQ(found(tabs), after);
    // Longer than the second that stamps need before they are trusted. With a shorter pause the
    // last search could read the files again and its reuse of kept text would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(found(tabs), after);
    EXPECT_EQ(found(tabs), after);
  }
  // Rewritten in place with text of the same length and its old modification time put back, as
  // an editor writing within one tick of the clock would leave it.
  static void rewrite_in_place(const fs::path& path, const std::string& text) {
    struct stat old_status {};
    ASSERT_EQ(::stat(path.c_str(), &old_status), 0);
    // Mode r+ keeps the inode and does not truncate, so a shorter text would leave the tail of the
    // old one behind.
    std::FILE* file = std::fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
    // Put back after fclose, because the buffered text may reach the file only there and would
    // move the modification time again. Inode, size and modification time now equal the old ones;
    // the change time does not, since utimensat itself updates it.
    const timespec times[2] = {old_status.st_atim, old_status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(TabTexts, ContentThenAGrantedTextFileThenTheStoredTab) {
  write_file(docs() / "a.md", "needle in file");
  // The length is passed because a plain C string would lose the NUL at the end. That byte is what
  // keeps the file from being searched as text.
  write_file(docs() / "bin.dat", std::string("needle\0", 7));
  fs::create_directories(home() / ".private");
  write_file(home() / ".private" / "p.md", "needle hidden");
  store_tab("stored", R"({"title":"x","content":"stored needle"})");
  store_tab("notext", R"({"content":5})");
  store_tab("broken", "{not json");
  // This stored text and the next one belong to tabs whose file cannot be searched. Neither
  // appears in the result, so a path that fails does not fall back to the stored tab.
  store_tab("bin", R"({"content":"needle stored"})");
  store_tab("private", R"({"content":"needle stored"})");
  // The first tab has both content and a path, and its snippet shows that content wins. The last
  // four have no path and no usable stored text, and are skipped without failing the search.
  const std::vector<TabSearchInput> tabs = {
      {"both", std::string("needle"), user_path((docs() / "a.md").string())},
      {"file", {}, user_path((docs() / "a.md").string())},
      {"bin", {}, user_path((docs() / "bin.dat").string())},
      {"private", {}, user_path((home() / ".private" / "p.md").string())},
      {"stored", {}, user_path("")},
      {"notext", {}, {}},
      {"broken", {}, {}},
      {"missing", {}, {}},
      {"bad id!", {}, {}},
  };
  auto result = search(next_gen(), literal("needle"), tabs);
  ASSERT_TRUE(result);
  std::vector<std::string> found;
  for (const auto& tab : result->tabs) found.push_back(tab.id + ":" + tab.hits[0].snippet);
  EXPECT_EQ(found, (std::vector<std::string>{"both:needle", "file:needle in file", "stored:stored needle"}));
  // The file in the private folder is passed over without asking the user for access.
  EXPECT_TRUE(fixture_.shell.dialogs().empty());

  const std::string gen = std::to_string(next_gen());
  // The same search through the command layer, which fixes the JSON field names and their order.
  // In "a needle" the word starts at 2 and ends at 8.
  const std::string call = R"({"gen":)" + gen +
                           R"(,"opts":["needle",true,false,false],"tabs":[{"id":"x","content":"a needle","path":null}]})";
  EXPECT_EQ(fixture_.call("search_tabs", call.c_str()),
            "ok: {\"gen\":" + gen +
                ",\"tabs\":[{\"id\":\"x\",\"total\":1,\"capped\":false,\"hits\":[{\"line\":0,\"occurrence\":0,"
                "\"snippet\":\"a needle\",\"hlStart\":2,\"hlEnd\":8,\"cutStart\":false,\"cutEnd\":false}]}],"
                "\"truncated\":false,\"cancelled\":false}");
  EXPECT_EQ(fixture_.call("search_tabs", R"({"gen":1,"opts":["a",true,false,false],"tabs":[{"content":"a"}]})"),
            "error: invalid args `tabs` for command `search_tabs`: missing field `id`");
}

// A search after a search reads again only what changed, and answers as if it read everything.
TEST_F(TabTexts, StoredTabsChangedRemovedOrAddedOnDiskAreSeenByTheNextSearch) {
  const fs::path tabs_dir = base() / "appdata" / "torvane" / "tabs";
  store_tab("same", R"({"content":"same needle"})");
  store_tab("inplace", R"({"content":"old needle"})");
  store_tab("renamed", R"({"content":"needle renamed"})");
  store_tab("gone", R"({"content":"needle gone"})");
  store_tab("spoilt", R"({"content":"needle spoilt"})");
  // Not a string, so this tab has no text yet and is missing from the first answers. That outcome
  // must not outlast a change of the file.
  store_tab("healed", R"({"content":5})");
  // Older than a second: the stamps are trusted, so an unchanged file is not read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::vector<TabSearchInput> tabs = {{"same", {}, {}},  {"inplace", {}, {}}, {"renamed", {}, {}}, {"gone", {}, {}},
                                            {"spoilt", {}, {}}, {"healed", {}, {}},  {"added", {}, {}}};
  const std::vector<std::string> before = {"same:same needle", "inplace:old needle", "renamed:needle renamed",
                                           "gone:needle gone", "spoilt:needle spoilt"};
  EXPECT_EQ(found(tabs), before);
  EXPECT_EQ(found(tabs), before);  // answered again from what the first search read

  // The ASSERTs in the helper return only from the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(tabs_dir / "inplace.json", R"({"content":"new needle"})"));
  // Replaced by another file of the same length, as the atomic writer does.
  write_file(tabs_dir / "renamed.tmp", R"({"content":"xxxxxx renamed"})");
  fs::rename(tabs_dir / "renamed.tmp", tabs_dir / "renamed.json");
  fs::remove(tabs_dir / "gone.json");
  // Once the file no longer parses, the text kept from the earlier search must be dropped and not
  // served.
  store_tab("spoilt", "{not json any more}");
  store_tab("healed", R"({"content":"needle healed"})");
  store_tab("added", R"({"content":"needle added"})");

  // The renamed tab is absent because its new text lacks the word. Results follow the order of the
  // tabs, not the order of the changes.
  const std::vector<std::string> after = {"same:same needle", "inplace:new needle", "healed:needle healed",
                                          "added:needle added"};
  expect_after_changes(tabs, after);
  // A tab whose text the page hands over is searched as handed over, whatever its file holds.
  auto given = search(next_gen(), literal("needle"), {{"same", std::string("no match"), {}}, {"added", {}, {}}});
  ASSERT_TRUE(given);
  ASSERT_EQ(given->tabs.size(), 1u);
  EXPECT_EQ(given->tabs[0].id, "added");
}

// The same for tabs backed by a user's file; the gate is still asked each time.
TEST_F(TabTexts, FilesOfPathBackedTabsChangedRemovedOrAddedAreSeenByTheNextSearch) {
  const fs::path hidden = home() / ".private" / "p.md";
  fs::create_directories(hidden.parent_path());
  write_file(hidden, "needle hidden");
  const fs::path grants = base() / "appdata" / "torvane" / "path_grants.json";
  fs::create_directories(grants.parent_path());
  // Lets the search read the file in the private folder, which is otherwise skipped.
  write_file(grants, serialize_grants(Grants{.read = {hidden.string()}}).value());
  write_file(docs() / "same.md", "same needle");
  write_file(docs() / "inplace.md", "old needle");
  write_file(docs() / "renamed.md", "needle renamed");
  write_file(docs() / "gone.md", "needle gone");
  write_file(docs() / "spoilt.md", "needle spoilt");
  // A NUL followed by 13 characters, hence the explicit 14. The file is not taken as text until it
  // is rewritten without the NUL.
  write_file(docs() / "healed.md", std::string("\0needle healed", 14));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<TabSearchInput> tabs;
  for (const char* name : {"same", "inplace", "renamed", "gone", "spoilt", "healed", "added"}) {
    tabs.push_back({name, {}, user_path((docs() / (std::string(name) + ".md")).string())});
  }
  tabs.push_back({"hidden", {}, user_path(hidden.string())});
  const std::vector<std::string> before = {"same:same needle", "inplace:old needle", "renamed:needle renamed",
                                           "gone:needle gone", "spoilt:needle spoilt", "hidden:needle hidden"};
  EXPECT_EQ(found(tabs), before);
  EXPECT_EQ(found(tabs), before);

  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(docs() / "inplace.md", "new needle"));
  write_file(docs() / "renamed.tmp", "xxxxxx renamed");
  fs::rename(docs() / "renamed.tmp", docs() / "renamed.md");
  fs::remove(docs() / "gone.md");
  // Still 13 bytes, as before, but with a NUL where the blank was, so the size alone does not give
  // the change away.
  write_file(docs() / "spoilt.md", std::string("needle\0spoilt", 13));
  write_file(docs() / "healed.md", "needle healed");
  write_file(docs() / "added.md", "needle added");
  // The hidden file itself stays as it was and only its grant goes. It must vanish from the
  // results even though its text was kept by an earlier search.
  fs::remove(grants);

  const std::vector<std::string> after = {"same:same needle", "inplace:new needle", "healed:needle healed",
                                          "added:needle added"};
  expect_after_changes(tabs, after);
}

}  // namespace
}  // namespace torvane::testing
