// The note reading routes through a real socket: visibility, fields and entity tags, the text
// views and their query errors, the note list, search, workspaces and groups, and runnables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/notes/notes_store.h"
#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_record.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

// Runs the reading routes over a real connection against notes that each test writes to disk
// first. A test sets up an index, which lists the notes, and tab files, which hold their titles
// and contents; then it sends requests and mostly compares whole bodies. Because of that, member
// order and spacing count as much as values. Changes made midway go through store_note_file or a
// route, and the reads after them must show the new state.
class NotesReadTest : public testing::AgentFixture {};

TEST_F(NotesReadTest, OnlyVisibleNotesAreRead) {
  // Each refused entry lacks one thing: file1 has a tab but names a file on disk, nofile has no
  // tab, and n.1 has both but a dot in its id.
  write_index(json::Value::array({entry("n1", "Index title"), entry("file1", "F", "/home/u/f.md"),
                                  entry("nofile", "Missing tab"), entry("n.1", "Dot")}));
  write_tab("n1", "Tab title", "hello");
  write_tab("file1", "F", "on disk");
  write_tab("n.1", "Dot", "x");
  const HttpReply ok = get("/etapi/notes/n1");
  EXPECT_EQ(ok.status, 200);
  // The title comes from the tab, not from the index, which says "Index title". Absent workspace
  // and group are written as null here, while the note list leaves them out.
  EXPECT_EQ(ok.body, R"({"category_id":null,"content":"hello","group":null,"id":"n1","title":"Tab title"})");
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.header("ETag"), "\"16156531084128653017\"");
  // All refusals have the same status and body, so the answer doesn't tell a note that is hidden
  // from one that doesn't exist.
  for (std::string id : {std::string(65, 'a'), std::string("n.1"), std::string("n%201"), std::string("file1"),
                         std::string("nofile"), std::string("unknown")}) {
    const HttpReply refused = get("/etapi/notes/" + id);
    EXPECT_EQ(refused.status, 404) << id;
    EXPECT_EQ(refused.body, not_found()) << id;
  }
  EXPECT_EQ(request("GET", "/etapi/notes/n1", "", "", false).status, 401);
}

TEST_F(NotesReadTest, FieldsSelectMembersInByteOrder) {
  write_index(json::Value::array({entry("n1", "T", "", {{"category_id", "ws"}, {"group", "A/B"}})}));
  write_tab("n1", "T", "one\ntwo");
  struct Case {
    std::string query;
    std::string body;
  };
  // Names are trimmed, also of the ideographic space %E3%80%80, and then compared exactly, so
  // TITLE selects nothing. Unknown, empty and repeated names are no error. When the parameter
  // itself comes twice the last one counts: fields=id&fields=group gives only the group.
  // line_count appears only when asked for.
  const std::vector<Case> cases = {
      {"", R"({"category_id":"ws","content":"one\ntwo","group":"A/B","id":"n1","title":"T"})"},
      {"?other=1", R"({"category_id":"ws","content":"one\ntwo","group":"A/B","id":"n1","title":"T"})"},
      {"?fields=title,id", R"({"id":"n1","title":"T"})"},
      {"?fields=%20title%20,%E3%80%80line_count", R"({"line_count":2,"title":"T"})"},
      {"?fields=TITLE", "{}"},
      {"?fields=", "{}"},
      {"?fields=nothing,else", "{}"},
      {"?fields=id,,id", R"({"id":"n1"})"},
      {"?fields=id&fields=group", R"({"group":"A/B"})"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = get("/etapi/notes/n1" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
}

TEST_F(NotesReadTest, LineCountOfContents) {
  // A line break ends a line and doesn't begin another: "a\n" has one line, "a\nb" two and "\n\n"
  // two. Empty content has none, and a CR before the LF adds nothing.
  const std::vector<std::pair<std::string, int>> cases = {{"", 0}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2}};
  json::Value index = json::Value::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    index.push_back(entry("n" + std::to_string(i), "T"));
    write_tab("n" + std::to_string(i), "T", cases[i].first);
  }
  // Written after the loop, when the array holds all the entries, and before the first request
  // reads it.
  write_index(index);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(get("/etapi/notes/n" + std::to_string(i) + "?fields=line_count").body,
              "{\"line_count\":" + std::to_string(cases[i].second) + "}");
  }
}

TEST_F(NotesReadTest, EntityTagAndNotModified) {
  write_index(json::Value::array({entry("n1", "T")}));
  write_tab("n1", "T", "hello");
  // The same tag as in the first test, where the content is also "hello" but the title differs:
  // the tag depends on the content alone.
  const std::string tag = "\"16156531084128653017\"";
  struct Case {
    std::string if_none_match;
    int status;
  };
  // The field value has to equal the tag as a whole. A weak tag, a list that contains it, and "*"
  // all get the full answer with 200.
  const std::vector<Case> cases = {
      {tag, 304}, {"W/" + tag, 200}, {tag + ", \"1\"", 200}, {"*", 200}, {tag + " x", 200}, {"\"1\"", 200},
  };
  for (const Case& c : cases) {
    const HttpReply reply = get("/etapi/notes/n1", "If-None-Match: " + c.if_none_match + "\r\n");
    EXPECT_EQ(reply.status, c.status) << c.if_none_match;
    // A 304 carries the tag but neither a body nor a content type.
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.content_type, std::nullopt);
      EXPECT_EQ(reply.header("ETag"), tag);
    }
  }
  // Only the first If-None-Match counts.
  EXPECT_EQ(get("/etapi/notes/n1", "If-None-Match: \"1\"\r\nIf-None-Match: " + tag + "\r\n").status, 200);
  // A new title keeps the tag; new content changes it.
  ASSERT_TRUE(store_note_file(notes_lock(), "n1", std::string("New title"), std::nullopt));
  EXPECT_EQ(get("/etapi/notes/n1", "If-None-Match: " + tag + "\r\n").status, 304);
  // An empty optional leaves that part of the note as it is: here the title stays and only the
  // content changes.
  ASSERT_TRUE(store_note_file(notes_lock(), "n1", std::nullopt, std::string("hello!")));
  const HttpReply changed = get("/etapi/notes/n1", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.header("ETag"), note_etag("hello!"));
}

// A read of an unchanged note answers what the first read wrote; every change of the note or
// of its index entry shows in the next answer, also once the note has seen more entries than
// it keeps replies for.
TEST_F(NotesReadTest, RepliesFollowTheNoteAndItsEntry) {
  write_index(json::Value::array({entry("n1", "T", "", {{"group", "A"}}), entry("n2", "U")}));
  write_tab("n1", "T", "hello");
  write_tab("n2", "U", "other");
  // Builds the expected body by plain joining, so the values given to it must need no JSON
  // escaping.
  const auto body = [](const std::string& group, const std::string& title, const std::string& content) {
    return R"({"category_id":null,"content":")" + content + R"(","group":")" + group + R"(","id":"n1","title":")" +
           title + R"("})";
  };
  // An ASSERT inside the lambda leaves only the lambda: after a failed move the test goes on and
  // the reads below fail too.
  const auto move = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(send_json("POST", "/etapi/groups/move", R"({"from":")" + from + R"(","to":")" + to + R"("})").status, 200);
  };
  struct Case {
    std::string change;
    std::function<void()> make;
    std::string body;
  };
  // The steps build on each other and can't be reordered: each move starts from the group the step
  // before left. Going back to A, and later from F to C, returns to a group the note had before,
  // where an answer kept from then must still be right.
  const std::vector<Case> cases = {
      {"none", [] {}, body("A", "T", "hello")},
      {"group", [&] { move("A", "B"); }, body("B", "T", "hello")},
      {"group back", [&] { move("B", "A"); }, body("A", "T", "hello")},
      {"title", [&] { ASSERT_TRUE(store_note_file(notes_lock(), "n1", std::string("T2"), std::nullopt)); },
       body("A", "T2", "hello")},
      {"content", [&] { ASSERT_TRUE(store_note_file(notes_lock(), "n1", std::nullopt, std::string("bye"))); },
       body("A", "T2", "bye")},
      {"group C", [&] { move("A", "C"); }, body("C", "T2", "bye")},
      {"group D", [&] { move("C", "D"); }, body("D", "T2", "bye")},
      {"group E", [&] { move("D", "E"); }, body("E", "T2", "bye")},
      {"group F", [&] { move("E", "F"); }, body("F", "T2", "bye")},
      {"group back to C", [&] { move("F", "C"); }, body("C", "T2", "bye")},
  };
  for (const Case& c : cases) {
    c.make();
    // The first read follows the change, the second meets an unchanged note. Both must give the
    // same bytes, whether the answer is built anew or kept.
    for (int read = 0; read < 2; ++read) {
      const HttpReply reply = get("/etapi/notes/n1");
      EXPECT_EQ(reply.status, 200) << c.change;
      EXPECT_EQ(reply.body, c.body) << c.change << ", read " << read;
      // The expected tag is picked by the content in the expected body, so moves and the new title
      // must leave it alone and only the change to "bye" may alter it.
      EXPECT_EQ(reply.header("ETag"), note_etag(c.body.find("hello") != std::string::npos ? "hello" : "bye")) << c.change;
      EXPECT_EQ(get("/etapi/notes/n1", "If-None-Match: " + *reply.header("ETag") + "\r\n").status, 304) << c.change;
    }
    // The other note is read after every step to show that a change of n1 never reaches it.
    EXPECT_EQ(get("/etapi/notes/n2").body, R"({"category_id":null,"content":"other","group":null,"id":"n2","title":"U"})")
        << c.change;
  }
}

TEST_F(NotesReadTest, OutlineSummaryAndLines) {
  std::string lines25;
  for (int i = 1; i <= 25; ++i) lines25 += (i == 2 ? "## Two" : "l" + std::to_string(i)) + "\r\n";
  write_index(json::Value::array({entry("n1", "T"), entry("empty", "E"), entry("aa", "A")}));
  write_tab("n1", "T", lines25);
  write_tab("empty", "E", "");
  write_tab("aa", "A", "a\n\n");
  const HttpReply outline = get("/etapi/notes/n1/outline");
  EXPECT_EQ(outline.status, 200);
  // The line number is padded to four places and followed by a vertical bar. The heading keeps its
  // marks.
  EXPECT_EQ(outline.body, "   2\u2502## Two");
  EXPECT_EQ(outline.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(outline.header("ETag"), std::nullopt);

  struct Case {
    std::string target;
    std::string body;
    std::optional<std::string> total;
  };
  // Without `lines` the summary gives ten lines, and the total counts the whole note whatever was
  // asked for. The content "a\n\n" has two lines, "a" and an empty one, joined as "a\n". For
  // lines, from=0 acts like 1, and a range past the end or with from above to is empty, not an
  // error.
  const std::vector<Case> cases = {
      {"/etapi/notes/n1/summary", "l1\n## Two\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10", "25"},
      {"/etapi/notes/n1/summary?lines=0", "", "25"},
      {"/etapi/notes/n1/summary?lines=2", "l1\n## Two", "25"},
      {"/etapi/notes/aa/summary", "a\n", "2"},
      {"/etapi/notes/empty/summary", "", "0"},
      {"/etapi/notes/empty/outline", "", std::nullopt},
      {"/etapi/notes/empty/lines?from=1&to=5", "", std::nullopt},
      {"/etapi/notes/n1/lines?from=0&to=1", "l1", std::nullopt},
      {"/etapi/notes/n1/lines?from=9&to=10&numbered=true", "   9\u2502l9\n  10\u2502l10", std::nullopt},
      {"/etapi/notes/n1/lines?from=26&to=30", "", std::nullopt},
      {"/etapi/notes/n1/lines?from=3&to=2", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.target;
    // For the cases without a total the field must be absent, not empty.
    EXPECT_EQ(reply.header("X-Total-Lines"), c.total) << c.target;
  }
  // The summary sends the note's tag but doesn't answer to it: a matching If-None-Match still gets
  // 200 with the text.
  const HttpReply summary = get("/etapi/notes/n1/summary", "If-None-Match: " + note_etag(lines25) + "\r\n");
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.header("ETag"), note_etag(lines25));
  // The lines view carries its range here because a query without it would be refused before the
  // note is looked up.
  for (std::string view : {"outline", "summary", "lines?from=1&to=2"}) {
    EXPECT_EQ(get("/etapi/notes/none/" + view).body, not_found()) << view;
  }
}

// No index is written, so the note `none` can't be found. Getting 400 and not 404 shows that the
// query is read first.
TEST_F(NotesReadTest, BadQueriesAreRefusedBeforeTheNoteIsLooked_up) {
  // Unlike `fields`, these parameters may not be repeated. 18446744073709551616 is 2 to the power
  // of 64, one more than an unsigned 64-bit number holds. An empty number and a negative one have
  // messages of their own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etapi/notes/none/lines", "missing field `from`"},
      {"/etapi/notes/none/lines?from=1", "missing field `to`"},
      {"/etapi/notes/none/lines?from=1&to=2&to=3", "duplicate field `to`"},
      {"/etapi/notes/none/lines?from=1&to=2&numbered=yes", "provided string was not `true` or `false`"},
      {"/etapi/notes/none/summary?lines=-1", "invalid digit found in string"},
      {"/etapi/notes/none/summary?lines=", "cannot parse integer from empty string"},
      {"/etapi/notes/none/summary?lines=1&lines=2", "duplicate field `lines`"},
      {"/etapi/notes/none/summary?lines=18446744073709551616", "number too large to fit in target type"},
      {"/etapi/search", "missing field `q`"},
      {"/etapi/search?q=a&q=b", "duplicate field `q`"},
      {"/etapi/search?q=a&limit=x", "invalid digit found in string"},
      {"/etapi/groups?workspace=a&workspace=b", "duplicate field `workspace`"},
  };
  for (const auto& [target, message] : cases) {
    const HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body, invalid("Query deserialize error: " + message)) << target;
  }
}

TEST_F(NotesReadTest, NoteListKeepsIndexOrderAndOmitsAbsentMembers) {
  // Without an index the list is empty and the answer is still 200. This call also fills the cache
  // that is reset below.
  EXPECT_EQ(get("/etapi/notes").body, "[]");
  write_index(json::Value::array({entry("z", "Zed", "", {{"group", ""}}), entry("f", "File", "/x.md"),
                                  entry("a", "", "", {{"category_id", "ws"}, {"group", "G"}}), entry("m", "Mid")}));
  // The cache filled by the first call stands until a writer refreshes it.
  notes_lock().with_lock([](NotesState& state) { state.session_index_cache.reset(); });
  // The order is that of the index, z before a, and the entry with a file path is left out. An
  // empty group is kept as "", while a missing one is omitted. No tabs were written, so the list
  // needs the index only.
  EXPECT_EQ(get("/etapi/notes").body,
            R"([{"id":"z","title":"Zed","group":""},{"id":"a","title":"","category_id":"ws","group":"G"},)"
            R"({"id":"m","title":"Mid"}])");
}

TEST_F(NotesReadTest, SearchTitlesAndContents) {
  // The match lies at 100 to 104, far enough from both ends that the snippet is cut on both sides.
  std::string long_content(300, '.');
  long_content.replace(100, 5, "FOUND");
  // The tabs below have the title "x", so a hit on a title can only come from the index.
  write_index(json::Value::array({
      entry("t1", "\u039f\u0394\u039f\u03a3 road", "", {{"category_id", "ws"}}),
      entry("c1", "Other", ""),
      entry("both", "found in title"),
      entry("long", "Long"),
      entry("file", "found on disk", "/x.md"),
      entry("gone", "Missing tab"),
  }));
  write_tab("t1", "x", std::string(250, 'a'));
  write_tab("c1", "x", "the \u039f\u0394\u039f\u03a3 inside");
  write_tab("both", "x", "found in content too");
  write_tab("long", "x", long_content);
  write_tab("file", "x", "found");
  struct Case {
    std::string query;
    std::string body;
  };
  // When only the title matches, the snippet is the start of the content, cut after 200 of the 250
  // letters.
  const std::string a200(200, 'a');
  // The needle "ΟΔΟΣ I" finds nothing because its sigma ends a word and becomes ς, while the
  // content holds σ; typed with σ, the same words find c1. Around a match the snippet keeps 50
  // characters before and 150 after: 50 + 5 + 150 gives substr(50, 205). An empty needle matches
  // each listed note, even the one whose tab is missing, but not the one on disk.
  const std::vector<Case> cases = {
      // A capital sigma ending the needle or a title lowers to ς, in a content always to σ.
      {"q=%CE%9F%CE%94%CE%9F%CE%A3", R"([{"id":"t1","title":"ΟΔΟΣ road","snippet":")" + a200 + R"(","category_id":"ws"}])"},
      {"q=%CE%BF%CE%B4%CE%BF%CF%82", R"([{"id":"t1","title":"ΟΔΟΣ road","snippet":")" + a200 + R"(","category_id":"ws"}])"},
      {"q=%CE%BF%CE%B4%CE%BF%CF%83", R"([{"id":"c1","title":"Other","snippet":"the ΟΔΟΣ inside"}])"},
      {"q=%CE%BF%CE%B4%CE%BF%CF%83+i", R"([{"id":"c1","title":"Other","snippet":"the ΟΔΟΣ inside"}])"},
      {"q=%CE%9F%CE%94%CE%9F%CE%A3+I", "[]"},
      {"q=found",
       R"([{"id":"both","title":"found in title","snippet":"found in content too"},{"id":"long","title":"Long","snippet":")" +
           long_content.substr(50, 205) + R"("}])"},
      {"q=found&limit=1", R"([{"id":"both","title":"found in title","snippet":"found in content too"}])"},
      {"q=found&limit=0", "[]"},
      {"q=missing", R"([{"id":"gone","title":"Missing tab","snippet":""}])"},
      {"q=", R"([{"id":"t1","title":"ΟΔΟΣ road","snippet":")" + a200 +
                 R"(","category_id":"ws"},{"id":"c1","title":"Other","snippet":"the ΟΔΟΣ inside"},)"
                 R"({"id":"both","title":"found in title","snippet":"found in content too"},)"
                 R"({"id":"long","title":"Long","snippet":")" + long_content.substr(0, 200) +
                 R"("},{"id":"gone","title":"Missing tab","snippet":""}])"},
      {"q=&limit=2", R"([{"id":"t1","title":"ΟΔΟΣ road","snippet":")" + a200 +
                         R"(","category_id":"ws"},{"id":"c1","title":"Other","snippet":"the ΟΔΟΣ inside"}])"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = get("/etapi/search?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    EXPECT_EQ(reply.content_type, "application/json");
  }
}

// Long notes are first tested against the sketch of their byte pairs: matches in any letter
// case, ASCII or not, at the very end of a note, are still found, and a changed note is
// searched by its new sketch.
TEST_F(NotesReadTest, SearchOfLongNotesFindsMatchesInAnyCase) {
  // Puts the words at the far end of long notes, so a search that looked only at the start would
  // miss them.
  const std::string filler(3000, 'x');
  write_index(json::Value::array({entry("ascii", "a"), entry("cyrillic", "c"), entry("none", "n")}));
  write_tab("ascii", "a", filler + "NeedLE");
  write_tab("cyrillic", "c", filler + "\u041f\u041e\u0418\u0421\u041a");
  // A near miss: it shares the beginning "needl" with the needle but has no "le", so the first
  // search must leave it out.
  write_tab("none", "n", filler + "needl.");
  EXPECT_EQ(get("/etapi/search?q=needle").body, R"([{"id":"ascii","title":"a","snippet":")" + filler.substr(0, 50) + R"(NeedLE"}])");
  // The query is the word in small letters while the note has it in capitals, so the match needs
  // case folding beyond ASCII. The snippet shows the note's own letters.
  EXPECT_EQ(get("/etapi/search?q=%D0%BF%D0%BE%D0%B8%D1%81%D0%BA").body,
            R"([{"id":"cyrillic","title":"c","snippet":")" + filler.substr(0, 50) + "\u041f\u041e\u0418\u0421\u041a\"}]");
  // The match starts at "dl.", three characters into the word. The 50 characters before it are
  // therefore 47 of the filler and "nee".
  EXPECT_EQ(get("/etapi/search?q=DL.").body, R"([{"id":"none","title":"n","snippet":")" + filler.substr(0, 47) + R"(needl."}])");
  // The pair "e-" is new to this note, so a sketch left from the old content would wrongly rule it
  // out.
  ASSERT_TRUE(store_note_file(notes_lock(), "none", std::nullopt, filler + "needle-z"));
  EXPECT_EQ(json::read_value(get("/etapi/search?q=e-z").body)->size(), 1u);
}

TEST_F(NotesReadTest, SearchDefaultLimitAndFreshContentAfterASave) {
  json::Value index = json::Value::array();
  // All 25 titles match the first query, five more than the default limit lets through.
  for (int i = 0; i < 25; ++i) {
    index.push_back(entry("n" + std::to_string(i), "note"));
    write_tab("n" + std::to_string(i), "note", "body");
  }
  write_index(index);
  EXPECT_EQ(json::read_value(get("/etapi/search?q=note").body)->size(), 20u);
  // Searches all the contents before the save, so the hit after it can't come from text kept from
  // this pass.
  EXPECT_EQ(get("/etapi/search?q=fresh").body, "[]");
  ASSERT_TRUE(store_note_file(notes_lock(), "n3", std::nullopt, std::string("fresh words")));
  EXPECT_EQ(get("/etapi/search?q=fresh").body, R"([{"id":"n3","title":"note","snippet":"fresh words"}])");
}

TEST_F(NotesReadTest, WorkspacesAndGroups) {
  // The default workspace has a null id and is listed first, with or without a categories file.
  EXPECT_EQ(get("/etapi/workspaces").body, R"([{"id":null,"name":"Untitled","color":null}])");
  write(data() / "categories.json",
        R"({"categories":[{"id":"ws","name":"Work","color":"#f00"},{"id":"e","name":"","color":""}],)"
        R"("active_id":null,"folders":[{"id":"f1","category_id":null,"group":"Docs","root":"/tmp"},)"
        R"({"id":"f2","category_id":"","group":"","root":"/tmp"},{"id":"f3","category_id":"ws","group":"Code","root":"/tmp"},)"
        R"({"id":"f4","category_id":null,"group":"A","root":"/tmp"}]})");
  EXPECT_EQ(get("/etapi/workspaces").body,
            R"([{"id":null,"name":"Untitled","color":null},{"id":"ws","name":"Work","color":"#f00"},{"id":"e","name":"","color":""}])");
  // Notes 1 and 2 both count for the default workspace: a missing workspace and an empty one mean
  // the same. Note 5 is on disk and isn't counted.
  write_index(json::Value::array({
      entry("1", "", "", {{"group", "A"}}),
      entry("2", "", "", {{"group", "A"}, {"category_id", ""}}),
      entry("3", "", "", {{"group", "A/B/C"}}),
      entry("4", "", "", {{"group", ""}}),
      entry("5", "", "/disk.md", {{"group", "A"}}),
      entry("6", "", "", {{"group", "W"}, {"category_id", "ws"}}),
  }));
  // Counts are of notes directly in a group: A has 2, and the one in A/B/C isn't added to it. A/B
  // is listed with 0 only because it is a parent, and Docs only because a folder is tied to it.
  // The empty path comes from folder f2; note 4, which has an empty group, doesn't raise its
  // count.
  const std::string default_groups =
      R"([{"path":"","notes":0,"folder":true},{"path":"A","notes":2,"folder":true},{"path":"A/B","notes":0,"folder":false},)"
      R"({"path":"A/B/C","notes":1,"folder":false},{"path":"Docs","notes":0,"folder":true}])";
  EXPECT_EQ(get("/etapi/groups").body, default_groups);
  EXPECT_EQ(get("/etapi/groups?workspace=").body, default_groups);
  EXPECT_EQ(get("/etapi/groups?workspace=ws").body,
            R"([{"path":"Code","notes":0,"folder":true},{"path":"W","notes":1,"folder":false}])");
  // Workspace ids are compared with their letter case. An unknown one gives an empty list, not an
  // error.
  EXPECT_EQ(get("/etapi/groups?workspace=WS").body, "[]");
}

TEST_F(NotesReadTest, RunnablesAndTheirTrust) {
  // Kept in one variable because the digest, the trust record and the changed note below must
  // start from exactly the same text.
  const std::string commands = "# Setup\n```bash {run=inline}\necho one\n```\n";
  write_index(json::Value::array({entry("plain", "P"), entry("cmds", "C"), entry("hidden", "H"),
                                  entry("disk", "D", "/d.md")}));
  write_tab("plain", "P", "no code here");
  write_tab("cmds", "C", commands);
  // A zero-width space follows "echo". It can't be seen when the command is shown, which is what
  // has_hidden_chars reports.
  write_tab("hidden", "H", "```sh {run=inline}\necho\u200b two\n```\n");
  write_tab("disk", "D", commands);
  const HttpReply plain = get("/etapi/notes/plain/runnables");
  EXPECT_EQ(plain.status, 200);
  // A note without runnables has the digest of empty text. It is not trusted, but it needs no
  // review either.
  EXPECT_EQ(plain.body, R"({"commands":[],"digest":")" + extract_runnables("").digest +
                            R"(","has_hidden_chars":false,"needs_review":false,"scripts":[],"trusted":false})");
  const std::string digest = extract_runnables(commands).digest;
  const std::string untrusted = R"({"commands":["echo one"],"digest":")" + digest +
                                R"(","has_hidden_chars":false,"needs_review":true,"scripts":[],"trusted":false})";
  EXPECT_EQ(get("/etapi/notes/cmds/runnables").body, untrusted);
  // Recorded directly in the trust store, not through a route. The next read must pick it up with
  // the digest unchanged.
  ASSERT_TRUE(trust_record_body(*uses_.trust, commands, std::nullopt));
  EXPECT_EQ(get("/etapi/notes/cmds/runnables").body,
            R"({"commands":["echo one"],"digest":")" + digest +
                R"(","has_hidden_chars":false,"needs_review":false,"scripts":[],"trusted":true})");
  // Adding a script takes the trust away from the whole note, though the command trusted before is
  // still there unchanged.
  ASSERT_TRUE(store_note_file(notes_lock(), "cmds", std::nullopt, commands + "```python {run=script}\nprint(1)\n```\n"));
  const HttpReply changed = get("/etapi/notes/cmds/runnables");
  // The raw string needs the delimiter x: the text contains print(1) followed by a quote, which
  // would end a plain raw string. The script's code comes without its last line break.
  const std::string script_part = R"x("needs_review":true,"scripts":[{"code":"print(1)","language":"python"}],"trusted":false})x";
  EXPECT_TRUE(changed.body.ends_with(script_part)) << changed.body;
  EXPECT_NE(get("/etapi/notes/hidden/runnables").body.find(R"("has_hidden_chars":true)"), std::string::npos);
  // The note on disk has a tab with the same commands, yet it is refused just like an unknown id.
  for (std::string id : {"disk", "unknown", "a.b"}) {
    EXPECT_EQ(get("/etapi/notes/" + id + "/runnables").body, not_found()) << id;
  }
}

}  // namespace
}  // namespace torvane::etapi
