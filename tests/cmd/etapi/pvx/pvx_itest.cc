// The compact line notation over a real socket, and the highlight and worklog listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/notes_read/visible_note.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

class PvxRoutesTest : public testing::AgentFixture {};

// Covers the answers for an empty note, for a tag sent back after a title change, and for an id
// that is not in the index.
TEST_F(PvxRoutesTest, ReadAndNotModified) {
  write_index(json::Value::array({entry("empty", ""), entry("n1", "T")}));
  write_tab("empty", "", "");
  write_tab("n1", "T", "hello");
  const HttpReply empty = get("/etapi/notes/empty/pvx");
  EXPECT_EQ(empty.status, 200);
  // With no title, threads or content, both signs are still written, so a reader finds the header
  // and the content marker even in an empty note.
  EXPECT_EQ(empty.body, "\xc2\xa7\n\xc2\xb6\n");
  EXPECT_EQ(empty.content_type, "text/x-pvx; charset=utf-8");
  // The tag is that of the content alone, here the empty string; the title plays no part in it.
  EXPECT_EQ(empty.header("ETag"), note_etag(""));
  const std::string tag = note_etag("hello");
  // A new title keeps the tag, so the old one still gives 304 with its tag.
  EXPECT_EQ(request("PUT", "/etapi/notes/n1/pvx", "", "\u00a7New title\n\u00b6\nhello").body, R"({"ok":true})");
  const HttpReply same = get("/etapi/notes/n1/pvx", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("ETag"), tag);
  // The weak form of the same tag does not count as a match, so the whole note is sent. Its body
  // also proves that the PUT stored the new title and that no LF is added after the content.
  EXPECT_EQ(get("/etapi/notes/n1/pvx", "If-None-Match: W/" + tag + "\r\n").body, "\u00a7New title\n\u00b6\nhello");
  EXPECT_EQ(get("/etapi/notes/none/pvx").body, not_found());
}

// Sends the body of a GET straight back as a PUT, twice for each note, and compares the files on
// disk after the first PUT with those after the second.
TEST_F(PvxRoutesTest, RoundTripsLeaveTheStoredNoteUnchanged) {
  // The third note's content looks like a thread record followed by a content marker; it must come
  // back as text and not be parsed.
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"CR LF", "a\r\nb\r\n"},
      {"Final LF", "text\n"},
      {"Bars | and \u00bb", "\u2020|x|y\n\u00b6\nafter"},
      {"", ""},
  };
  json::Value index = json::Value::array();
  for (std::size_t i = 0; i < notes.size(); ++i) index.push_back(entry("n" + std::to_string(i), notes[i].first));
  write_index(index);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    // The bar in the thread id would split the record into too many fields if the writer did not
    // escape it.
    json::Value note{{"title", notes[i].first}, {"content", notes[i].second},
                     {"threads", json::Value::array({json::Value{{"id", "w|1"}, {"selected_text", "q"}}})}};
    write(tab(id), json::write_compact(note));
    // The first write stores the file in the store's own layout; from then on a round trip
    // must not change a byte.
    ASSERT_EQ(request("PUT", "/etapi/notes/" + id + "/pvx", "", get("/etapi/notes/" + id + "/pvx").body).status, 200);
    const std::string stored = file(tab(id));
    const std::string index_bytes = file(index_path());
    // A Content-Type that does not fit the body makes no difference: the bytes are still read as
    // the notation.
    const HttpReply again = request("PUT", "/etapi/notes/" + id + "/pvx", "Content-Type: image/png\r\n", get("/etapi/notes/" + id + "/pvx").body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(file(tab(id)), stored) << id;
    EXPECT_EQ(file(index_path()), index_bytes) << id;
    // Equal files prove only that the second PUT changed nothing, so the original title and
    // content are checked too; a loss in the first PUT would show here.
    EXPECT_EQ(get("/etapi/notes/" + id + "?fields=title,content").body,
              json::write_compact(json::Value{{"content", notes[i].second}, {"title", notes[i].first}}))
        << id;
  }
  // A PUT that leaves the file's bytes as they were still sends an event: 4 notes with 2 writes
  // each give 8.
  EXPECT_EQ(events().size(), notes.size() * 2);
}

TEST_F(PvxRoutesTest, WriteRefusals) {
  write_index(json::Value::array({entry("n1", "T")}));
  write_tab("n1", "T", "c");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Each body breaks one rule of the reader, whose message goes into the answer; a malformed
  // record is quoted in full. The thread here has four fields, one short of the five needed.
  const std::vector<Case> cases = {
      {"", 400, invalid("empty input")},
      {"\n", 400, invalid("missing \u00a7 header")},
      {"\u00a7T\n\u2020a|1|2|s\n", 400, invalid("malformed thread: \u2020a|1|2|s")},
      {"\u00a7T\n\xff", 400, invalid("invalid utf8")},
  };
  for (const Case& c : cases) {
    const HttpReply reply = request("PUT", "/etapi/notes/n1/pvx", "Content-Type: text/plain\r\n", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // The body is read before the note is looked up.
  EXPECT_EQ(request("PUT", "/etapi/notes/none/pvx", "", "").body, invalid("empty input"));
  // A header alone is a valid body, so this request gets as far as the lookup and fails there.
  EXPECT_EQ(request("PUT", "/etapi/notes/none/pvx", "", "\u00a7T").body, not_found());
  // The sign § takes 2 bytes, T and the LF one each, and 300 * 1024 is 307200, which gives the
  // 307204 in the message; the limit is 256 * 1024.
  const HttpReply large = request("PUT", "/etapi/notes/n1/pvx", "", "\u00a7T\n" + std::string(300 * 1024, 'x'));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, invalid("Payload (307204 bytes) is larger than allowed (limit: 262144 bytes)."));
  // None of the refused writes may send an event or touch the content, which is still the "c"
  // written at the start.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(get("/etapi/notes/n1?fields=content").body, R"({"content":"c"})");
}

TEST_F(PvxRoutesTest, HighlightsAndWorklogs) {
  write_index(json::Value::array({entry("n1", "T"), entry("plain", "P")}));
  // The marks "in" and "hidden" stand inside code fences, and the second fence stays open because
  // three tildes do not close one opened with four. The mark around "split" runs over a line
  // break. The thread list ends with a string where an object is expected.
  json::Value note{{"title", "T"},
                   {"content", "one <mark>a</mark> <mark data-color=\"red\">b</mark>\r\n```\n<mark>in</mark>\n```\n"
                               "<mark data-color=\"\">e</mark>\n<mark>split\n</mark>\n~~~~\n~~~\n<mark>hidden</mark>"},
                   {"threads", json::Value::array({json::Value{{"id", "w-1"}, {"selected_text", "q"}, {"description", "d"},
                                                               {"created_at", 1}, {"from", 0},
                                                               {"messages", json::Value::array({json::Value{{"id", "m"}, {"body", "b"}, {"created_at", 2}}})}},
                                                   json::Value("odd")})}};
  write(tab("n1"), json::write_compact(note));
  write_tab("plain", "P", "no marks");
  EXPECT_EQ(get("/etapi/notes/n1/highlights").body,
            R"([{"text":"a","color":null,"line":1},{"text":"b","color":"red","line":1},{"text":"e","color":"","line":5}])");
  // The stored selected_text comes out as quote and messages as entries, while from is left out.
  // The string in the list keeps its place as an entry of nulls.
  EXPECT_EQ(get("/etapi/notes/n1/worklogs").body,
            R"([{"created_at":1,"description":"d","entries":[{"body":"b","created_at":2,"id":"m"}],"id":"w-1","quote":"q"},)"
            R"({"created_at":null,"description":null,"entries":[],"id":null,"quote":null}])");
  EXPECT_EQ(get("/etapi/notes/plain/highlights").body, "[]");
  EXPECT_EQ(get("/etapi/notes/plain/worklogs").body, "[]");
  // An overlong id, one with a dot and one that is merely unknown get the same answer, so a caller
  // cannot tell them apart.
  for (std::string id : {std::string(65, 'a'), std::string("a.b"), std::string("none")}) {
    EXPECT_EQ(get("/etapi/notes/" + id + "/highlights").body, not_found()) << id;
    EXPECT_EQ(get("/etapi/notes/" + id + "/worklogs").body, not_found()) << id;
  }
}

}  // namespace
}  // namespace torvane::etapi
