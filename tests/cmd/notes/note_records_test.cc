// The stored records of the notes store: tab files as NoteFile and SessionTab, index entries
// as TabMeta. Unknown keys survive the store's own writers, sorted, and never the page's.
#include <gtest/gtest.h>

#include <string>

#include "cmd/notes/note_file.h"
#include "cmd/notes/note_view.h"
#include "cmd/notes/session_tab.h"
#include "cmd/notes/tab_meta.h"

namespace torvane {
namespace {

// Checks how stored notes and index entries are read, written and combined. Parsers are fed
// literal JSON, and the tests compare the rewritten text, the error message or single fields.
// NoteFile is the lenient reader, filling in whatever is absent beyond title and content;
// SessionTab demands more and checks its threads; TabMeta entries are read as a whole list. The
// view test joins a note with its index entry. Here a failed parse becomes "unreadable", so a
// round trip shows that it failed but not why.
std::string note_round_trip(std::string_view text) {
  auto note = parse_note_file(text);
  return note ? note_file_text(*note) : "unreadable";
}

TEST(NoteFileRecord, WritesNineKeysThenUnknownKeysSorted) {
  EXPECT_EQ(note_round_trip(R"({"title":"T","content":"C"})"),
            R"({"title":"T","content":"C","file_path":"","is_dirty":false,"group":null,"color":null,"threads":[],"highlights":[],"images":{}})");
  // Known keys come out in a fixed order whatever the input order, with extras after them. The
  // repeated unknown key `zeta` keeps its last value, {"q":0}. The thread has no `id` and still
  // passes, since NoteFile carries threads as plain JSON and only sorts their keys. Blanks before
  // the object and a line ending after it are accepted.
  EXPECT_EQ(
      note_round_trip(
          " {\"zeta\":{\"y\":1,\"b\":[2]},\"alpha\":true,\"content\":\"line\\n\\u0001\",\"title\":\"T\","
          "\"threads\":[{\"z\":1,\"a\":2}],\"images\":{\"b.png\":\"B\",\"a.png\":\"A\"},"
          "\"group\":\"g/h\",\"zeta\":{\"q\":0},\"is_dirty\":true,\"file_path\":\"/x\"}\r\n"),
      R"({"title":"T","content":"line\n\u0001","file_path":"/x","is_dirty":true,"group":"g/h","color":null,"threads":[{"a":2,"z":1}],"highlights":[],"images":{"a.png":"A","b.png":"B"},"alpha":true,"zeta":{"q":0}})");
}

// Absent and null differ here: a missing `file_path` becomes "", but a null one makes the file
// unreadable. A repeated known key is refused too, unlike a repeated unknown one, and so are the
// array form, a second object after the first, a leading byte order mark and a byte that is not
// UTF-8.
TEST(NoteFileRecord, RefusesFilesThatBreakTheReadingRules) {
  const char* unreadable[] = {
      R"({"title":"T"})",
      R"({"content":"C"})",
      R"({"title":null,"content":"C"})",
      R"({"title":"T","content":"C","file_path":null})",
      R"({"title":"T","content":"C","is_dirty":null})",
      R"({"title":"T","content":"C","threads":null})",
      R"({"title":"T","content":"C","images":{"a":1}})",
      R"({"title":"T","title":"U","content":"C"})",
      R"(["T","C"])",
      R"({"title":"T","content":"C"} x)",
      R"({"title":"T","content":"C"}{})",
      "",
      "\xEF\xBB\xBF{\"title\":\"T\",\"content\":\"C\"}",
      "{\"title\":\"\xFF\",\"content\":\"C\"}",
  };
  for (const char* text : unreadable) {
    EXPECT_FALSE(parse_note_file(text)) << text;
  }
  // Null is absence for group and colour only.
  auto note = parse_note_file(R"({"title":"T","content":"C","group":null,"color":null})");
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->group);
  EXPECT_FALSE(note->color);
}

TEST(NoteView, TakesGroupAndWorkspaceFromTheIndexEntry) {
  // File and entry disagree on title and group on purpose, so the result shows which side each
  // came from: the title stays "T" from the file, the group becomes "index-group".
  NoteFile note{.title = "T", .content = "C", .file_path = "/ignored", .group = "file-group",
                .threads = {json::Value{{"id", "t"}}}, .images = {{"a", "b"}}};
  TabMeta entry{.id = "n", .title = "other", .group = "index-group", .category_id = "ws"};
  NoteView view = build_note_view(note, &entry);
  EXPECT_EQ(view, (NoteView{.title = "T", .content = "C", .threads = note.threads,
                            .category_id = "ws", .group = "index-group", .images = note.images}));
  // A null entry is allowed. The group is then empty and does not fall back to the file's
  // "file-group".
  NoteView alone = build_note_view(note, nullptr);
  EXPECT_FALSE(alone.group);
  EXPECT_FALSE(alone.category_id);
}

// Two entries share the id "a" and both are kept, in their input order. An id with a dot and a
// space passes, so reading does not check its form.
TEST(TabMetaRecord, WritesEveryKeyWithNullsAndUnknownKeysSorted) {
  auto list = parse_session_index(
      R"([{"id":"a","title":"A","file_path":"","shell_profile":null},)"
      R"({"zz":1,"id":"b.bad id","title":"B","file_path":"/f","mm":{"y":0,"x":1},"type":"term","shell_profile":{"b":1,"a":[]}},)"
      R"({"id":"a","title":"A2","file_path":""}])");
  ASSERT_TRUE(list) << list.error().placed_text();
  EXPECT_EQ(serialize_tab_metas(*list),
            R"([{"id":"a","title":"A","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null},)"
            R"({"id":"b.bad id","title":"B","file_path":"/f","group":null,"color":null,"category_id":null,"type":"term","shell_profile":{"a":[],"b":1},"mm":{"x":1,"y":0},"zz":1},)"
            R"({"id":"a","title":"A2","file_path":"","group":null,"color":null,"category_id":null,"type":null,"shell_profile":null}])");
  EXPECT_EQ(serialize_tab_metas({}), "[]");
}

// The second case starts with a good entry and still yields no list, so a caller gets the whole
// index or an error.
TEST(TabMetaRecord, OneBadEntryMakesTheWholeIndexUnreadable) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"id":"a","title":"A"}])", "missing field `file_path`"},
      {R"([{"id":"a","title":"A","file_path":""},"b"])",
       "invalid type: string \"b\", expected struct TabMeta"},
      {R"([{"id":"a","title":"A","file_path":"","id":"b"}])", "duplicate field `id`"},
      {R"([{"id":"a","title":"A","file_path":"","group":5}])",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto list = parse_session_index(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().message, c.error) << c.text;
  }
  // In an argument a repeat has already been resolved to its last value.
  auto value = json::read_value(R"([{"id":"a","title":"A","file_path":"","id":"b","x":1,"x":2}])");
  ASSERT_TRUE(value);
  auto list = read_tab_metas(json::node_from_value(*value));
  ASSERT_TRUE(list);
  // From text this same repeat is the duplicate-field case above.
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[0].extras.at("x"), 2);
}

// Threads are typed here, so the array ["t",0,0,"q"] is written back as a full object with its
// defaults, where NoteFile would keep the JSON it was given.
TEST(SessionTabRecord, DropsUnknownKeysAndFillsDefaults) {
  auto tab = parse_session_tab(
      R"({"title":"T","content":"C","file_path":"","is_dirty":false,"agent_key":1,)"
      R"("highlights":[{"from":1,"to":2,"color":"red","text":null}],"threads":[["t",0,0,"q"]]})");
  ASSERT_TRUE(tab) << tab.error().placed_text();
  EXPECT_EQ(serialize_session_tab(*tab),
            R"({"title":"T","content":"C","file_path":"","is_dirty":false,"group":null,"color":null,)"
            R"("threads":[{"id":"t","from":0,"to":0,"selected_text":"q","description":"","messages":[],"created_at":0}],)"
            R"("highlights":[{"from":1,"to":2,"color":"red"}],"images":{}})");
  // Five elements reach as far as the group; the fields after it take their defaults.
  auto positional = parse_session_tab(R"(["T","C","/f",true,"g"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->group, "g");
  EXPECT_TRUE(positional->is_dirty);
}

// The first two lack `is_dirty` or `file_path`, which parse_note_file would fill in. The thread
// lacks `selected_text`, and the three-element array stops just before `is_dirty`.
TEST(SessionTabRecord, RefusesWhatTheAgentViewWouldAccept) {
  const char* refused[] = {
      R"({"title":"T","content":"C","file_path":""})",
      R"({"title":"T","content":"C","is_dirty":false})",
      R"({"title":"T","content":"C","file_path":"","is_dirty":false,"threads":[{"id":"t","from":0,"to":0}]})",
      R"({"title":"T","content":"C","file_path":"","is_dirty":false,"threads":null})",
      R"({"title":"T","content":"C","file_path":"","is_dirty":false,"content":"D"})",
      R"(["T","C",""])",
      R"({"title":"T","content":"C","file_path":"","is_dirty":false} x)",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_session_tab(text)) << text;
  }
  EXPECT_EQ(parse_session_tab(R"({"title":"T","content":"C","file_path":""})").error().message,
            "missing field `is_dirty`");
}

}  // namespace
}  // namespace torvane
