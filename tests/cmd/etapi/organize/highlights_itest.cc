// Adding and removing highlights through a real socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/organize/highlights.h"

namespace torvane::etapi {
namespace {

using testing::HttpReply;

// Adds and removes highlights in one note over HTTP and checks the reply, the stored text and the
// number of events; the colour rule is tested by a direct call. note() replaces the note's text on
// disk and resets the shared state, the request runs, and content() fetches the text back through
// the notes route. Cases in a table are thus independent in their text, while the events keep
// adding up through a test.
class HighlightsTest : public testing::AgentFixture {
 protected:
  std::string content() { return (*json::read_value(get("/etapi/notes/n1?fields=content").body))["content"].get<std::string>(); }
  void note(const std::string& text) {
    write_index(json::Value::array({entry("n1", "T")}));
    write_tab("n1", "T", text);
    // Only the folder is carried over under the lock, so nothing the state held for the previous
    // text can answer for the file just written.
    notes_lock().with_lock([](NotesState& state) { state = NotesState{state.folder}; });
  }
};

TEST_F(HighlightsTest, AddTable) {
  struct Case {
    std::string content;
    std::string body;
    int status;
    std::string answer_or_error;
    std::string after;  // the content after a success
  };
  // The fenced copy of "fox" must stay untouched whether it comes before or after the prose one.
  const std::string fence = "```\nfox\n```\n";
  // Text is matched exactly, with case and spaces: " aa" is not in "aaa", while " b" in "a b" is
  // wrapped with its space. Four backticks are not closed by three, nor tildes by backticks, so in
  // the "~~~" case the last "fox" is still code. An upper-case <MARK> does not count as a
  // highlight, so its text can be marked. With both a bad text and a bad colour, the text is
  // reported.
  const std::vector<Case> cases = {
      {"the fox\r\n" + fence, R"({"text":"fox"})", 200, "", "the <mark>fox</mark>\r\n" + fence},
      {fence + "fox", R"({"text":"fox","color":"RebeccaPurple"})", 200, "", fence + "<mark data-color=\"RebeccaPurple\">fox</mark>"},
      {"````\n```\nfox\n````\nfox", R"(["fox"])", 200, "", "````\n```\nfox\n````\n<mark>fox</mark>"},
      {"~~~\nfox\n```\nfox", R"({"text":"fox"})", 400, "text not found in the note (outside code blocks and existing highlights)", ""},
      {"```\n``` word\nfox\n```  \nfox", R"({"text":"fox"})", 200, "", "```\n``` word\nfox\n```  \n<mark>fox</mark>"},
      {"<mark>ab</mark>ab", R"({"text":"ab"})", 200, "", "<mark>ab</mark><mark>ab</mark>"},
      {"<MARK>fox</MARK>", R"({"text":"fox"})", 200, "", "<MARK><mark>fox</mark></MARK>"},
      {"aaa", R"({"text":" aa"})", 400, "text not found in the note (outside code blocks and existing highlights)", ""},
      {"a b", R"({"text":" b"})", 200, "", "a<mark> b</mark>"},
      {"fox", R"({"text":"Fox"})", 400, "text not found in the note (outside code blocks and existing highlights)", ""},
      {"fox", R"({"text":"  "})", 400, "text must be one line of plain text (no < or >)", ""},
      {"fox", R"({"text":"a<b","color":"bad color"})", 400, "text must be one line of plain text (no < or >)", ""},
      {"fox", R"({"text":"fox","color":"light-blue"})", 400, "Invalid color \"light-blue\" (use #rrggbb or a color name)", ""},
      {"fox", R"({"text":"fox","color":null})", 200, "", "<mark>fox</mark>"},
      {"fox", R"([])", 400, "Json deserialize error: invalid length 0, expected struct HighlightReq with 2 elements at line 1 column 2", ""},
  };
  std::size_t successes = 0;
  for (const Case& c : cases) {
    note(c.content);
    const HttpReply reply = send_json("POST", "/etapi/notes/n1/highlights", c.body);
    EXPECT_EQ(reply.status, c.status) << c.content << " " << c.body;
    if (c.status == 200) {
      ++successes;
      EXPECT_EQ(reply.body, R"({"highlighted":true})");
      EXPECT_EQ(content(), c.after) << c.content << " " << c.body;
    } else {
      EXPECT_EQ(reply.body, invalid(c.answer_or_error)) << c.content << " " << c.body;
      EXPECT_EQ(content(), c.content);
    }
    // One event for each accepted request and none for a refusal; note() writes the files directly
    // and must not add to the count either.
    EXPECT_EQ(events().size(), successes);
  }
  // "<" would be refused as text, so this answer shows that the note is looked up first.
  EXPECT_EQ(send_json("POST", "/etapi/notes/none/highlights", R"({"text":"<"})").body, not_found());
}

TEST_F(HighlightsTest, ColourRule) {
  // The accepted values touch the limits: three and eight hex digits after "#", five in between,
  // and names of 3 and 20 letters.
  for (const std::string& ok : std::vector<std::string>{"#abc", "#ABCD", "#a1b2c3", "#a1b2c3d4", "#abcde", "red", "RebeccaPurple", std::string(20, 'z')}) {
    EXPECT_TRUE(is_valid_highlight_color(ok)) << ok;
  }
  // Just past those limits are 2 and 9 digits, and 2 and 21 letters. "red\n" guards against a
  // match that ignores a final line break.
  for (const std::string& bad : std::vector<std::string>{"#ab", "#123456789", "re", std::string(21, 'z'), "light-blue", "red ", "red\n", "", "#ggg", "r3d"}) {
    EXPECT_FALSE(is_valid_highlight_color(bad)) << bad;
  }
}

TEST_F(HighlightsTest, RemoveTable) {
  // Five marks, of which the request for "fox" may take two: "Fox" differs in case, one is inside
  // a fence and one is empty.
  note("<mark data-color=\"red\">fox</mark> <mark>fox</mark> <mark>Fox</mark>\r\n```\n<mark>fox</mark>\n```\n<mark></mark>");
  // The colour in the body does not narrow the removal: the red mark and the plain one both go
  // although "blue" was sent. Two marks removed by one request make one event.
  const HttpReply removed = request("DELETE", "/etapi/notes/n1/highlights", "Content-Type: application/json\r\n",
                                    R"({"text":"fox","color":"blue"})");
  EXPECT_EQ(removed.body, R"({"removed":2})");
  EXPECT_EQ(content(), "fox fox <mark>Fox</mark>\r\n```\n<mark>fox</mark>\n```\n<mark></mark>");
  EXPECT_EQ(events().size(), 1u);
  // The only "fox" mark left is inside the fence, so nothing is removed, and the event count below
  // must stay at 1.
  EXPECT_EQ(request("DELETE", "/etapi/notes/n1/highlights", "Content-Type: application/json\r\n", R"({"text":"fox"})").body,
            R"({"removed":0})");
  EXPECT_EQ(events().size(), 1u);
  // Empty text is allowed here, unlike when adding, and matches the empty mark; the line break
  // before it stays.
  EXPECT_EQ(request("DELETE", "/etapi/notes/n1/highlights", "Content-Type: application/json\r\n", R"({"text":""})").body,
            R"({"removed":1})");
  EXPECT_EQ(content(), "fox fox <mark>Fox</mark>\r\n```\n<mark>fox</mark>\n```\n");
  EXPECT_EQ(request("DELETE", "/etapi/notes/none/highlights", "Content-Type: application/json\r\n", R"({"text":"x"})").body,
            not_found());
  EXPECT_EQ(request("DELETE", "/etapi/notes/n1/highlights").status, 400);
}

}  // namespace
}  // namespace torvane::etapi
