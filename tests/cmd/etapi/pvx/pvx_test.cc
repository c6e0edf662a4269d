// The compact line notation: the writer's bytes, the reader's rules, and round trips that keep
// a note's title and content as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/pvx/pvx.h"

namespace torvane::etapi {
namespace {

// Each of the two signs takes two bytes in UTF-8 and is followed by an LF: 2 + 1 + 2 + 1.
TEST(Pvx, EmptyNoteIsSixBytes) { EXPECT_EQ(render_pvx(NoteView{}), "\xc2\xa7\n\xc2\xb6\n"); }

// Gives the writer missing, mistyped and awkward values and checks that it still puts out a
// complete record for each list element.
TEST(Pvx, WriterDefaultsAndEscapes) {
  NoteView note;
  // A CR LF in the title becomes one space, not two, since the header must stay on one line; the
  // content below keeps its CR LF.
  note.title = "Trip\r\nplan\nnow";
  note.content = "body\r\nend\n";
  // Positions must be non-negative integers: -3, 2.5 and even 7.0 are written as 0. The quote is
  // found under selectedText as well as selected_text. An element that is no object becomes a
  // record with empty fields, but messages that are no array give no lines.
  note.threads = {
      json::Value{{"id", "t1"}, {"from", -3}, {"to", 2.5}, {"selectedText", "a|b\\c\nd"}, {"description", "x"},
                  {"messages", json::Value::array({json::Value{{"id", "m1"}, {"body", "hi|"}}, json::Value(5)})}},
      json::Value{{"id", "t|2"}, {"from", 7.0}, {"to", 9}, {"selected_text", "s"}, {"messages", json::Value::object()}},
      json::Value("not an object"),
  };
  // A highlight without a color is written as yellow, and one that is no object also gets 0 for
  // both ends.
  note.highlights = {json::Value{{"from", 1}, {"to", 4}}, json::Value{{"from", 2}, {"to", 3}, {"color", "red"}}, json::Value(1)};
  note.images = {{"img.png", "data:x"}};
  // The order is title, threads with their own messages right below them, highlights, images, then
  // content. Bars, backslashes and line breaks are escaped in the record fields, while the content
  // after its marker is copied as it is.
  EXPECT_EQ(render_pvx(note),
            "\u00a7Trip plan now\n"
            "\u2020t1|0|0|a\\|b\\\\c\\nd|x\n"
            "\u2021m1|hi\\|\n"
            "\u2021|\n"
            "\u2020t\\|2|0|9|s|\n"
            "\u2020|0|0||\n"
            "\u00a41|4|yellow\n"
            "\u00a42|3|red\n"
            "\u00a40|0|yellow\n"
            "\u00abimg.png\u00bbdata:x\n"
            "\u00b6\nbody\r\nend\n");
}

// Shows how the second line decides the reading: if it is neither a record nor the content marker,
// everything from there on is content, including later markers.
TEST(Pvx, ReaderTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read
    std::string title = "";
    std::string content = "";
  };
  // A malformed thread, message or highlight refuses the whole body, and the error quotes the line
  // without its CR. A message with no thread above it, an image without its closing sign and a
  // stray line among records are dropped silently. Text behind the content marker on its own line
  // is dropped too.
  const std::vector<Case> cases = {
      {"invalid utf8", "\u00a7T\n\xff", "invalid utf8"},
      {"empty", "", "empty input"},
      {"lone LF", "\n", "missing \u00a7 header"},
      {"BOM", "\xef\xbb\xbf\u00a7T", "missing \u00a7 header"},
      {"space first", " \u00a7T", "missing \u00a7 header"},
      {"header only", "\u00a7", "", "", ""},
      {"plain second line", "\u00a7T\nline", "", "T", "line"},
      {"empty second line", "\u00a7T\n\nx", "", "T", "\nx"},
      {"plain content keeps its bytes", "\u00a7T\nX\r\n\u00b6\nc\n", "", "T", "X\r\n\u00b6\nc\n"},
      {"content marker second", "\u00a7T\n\u00b6junk\na\r\nb\n", "", "T", "a\r\nb\n"},
      {"records without marker", "\u00a7T\n\u00a41|2|red\nstray", "", "T", ""},
      {"title keeps a CR before the end", "\u00a7T\r\n\u00b6\n", "", "T", ""},
      {"four-field thread", "\u00a7T\n\u2020a|1|2|s\n\u00b6\n", "malformed thread: \u2020a|1|2|s"},
      {"CR removed from the quoted line", "\u00a7T\n\u2021m\r\n", "malformed message: \u2021m"},
      {"short highlight", "\u00a7T\n\u00a41|2\n", "malformed highlight: \u00a41|2"},
      {"message before any thread", "\u00a7T\n\u2021m|b\n\u00b6\nc", "", "T", "c"},
      {"image without close", "\u00a7T\n\u00abname\n\u00b6\nc", "", "T", "c"},
  };
  for (const Case& c : cases) {
    auto read = parse_pvx(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->title, c.title) << c.name;
    EXPECT_EQ(read->content, c.content) << c.name;
  }
}

// Follows single fields through the reader: number parsing, unescaping, and which separator ends a
// field.
TEST(Pvx, RecordFields) {
  // A plus sign and leading zeros are accepted, so +5 is 5 and 007 is 7, but -1, a leading space,
  // a lone plus and 7a all become 0 without an error. An unknown escape such as \q and a backslash
  // at the end of a line stay as they are.
  auto read = parse_pvx(
      "\u00a7T\n"
      "\u2020a|+5|007|s\\|x|d|e\n"
      "\u2021m1|line\\nnext\\q\\\n"
      "\u2020b|-1| 5|18446744073709551616|\n"
      "\u00a4+|7a|blue\n"
      "\u00abn\u00bbone\n\u00abn\u00bbtwo\u00bb!\n"
      "\u00b6\ncontent");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->threads.size(), 2u);
  // The description is the last field, so its unescaped bar belongs to it. The notation has no
  // field for created_at, and the reader sets it to 0 in the thread and in its message.
  EXPECT_EQ(read->threads[0], (json::Value{{"id", "a"}, {"from", 5}, {"to", 7}, {"selected_text", "s|x"},
                                           {"description", "d|e"}, {"created_at", 0},
                                           {"messages", json::Value::array({json::Value{{"id", "m1"}, {"body", "line\nnext\\q\\"}, {"created_at", 0}}})}}));
  EXPECT_EQ(read->threads[1]["from"], 0);
  EXPECT_EQ(read->threads[1]["to"], 0);
  // The large number stands in the quote field, so it is kept as text and never converted.
  EXPECT_EQ(read->threads[1]["selected_text"], "18446744073709551616");
  EXPECT_EQ(read->highlights, (std::vector<json::Value>{json::Value{{"from", 0}, {"to", 0}, {"color", "blue"}}}));
  // The name ends at the first closing sign and later ones belong to the value. When a name comes
  // twice, the last image wins.
  EXPECT_EQ(read->images, (std::map<std::string, std::string>{{"n", "two\u00bb!"}}));
  EXPECT_EQ(read->content, "content");
}

TEST(Pvx, RoundTripsKeepTitleAndContent) {
  // Several contents hold the notation's own signs at the start of a line; they survive because
  // nothing after the content marker is parsed.
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"", ""},
      {"Plain", "line one\nline two"},
      {"Final LF", "text\n"},
      {"CR LF", "a\r\nb\r\n"},
      {"Bars | and \u00bb guillemets \u00ab", "\u00a7 looks like a header\n\u2020|1|2|x|y\n\u00b6\n"},
      {"\u2020 title starting with a marker", "\u00b6"},
      {"Ends with CR\r", "\r"},
  };
  for (const auto& [title, content] : notes) {
    NoteView note;
    note.title = title;
    note.content = content;
    // The thread puts a record between the title and the content, and its fields hold a bar, an LF
    // and a backslash, each of which would break the line or its fields if it were not escaped.
    note.threads = {json::Value{{"id", "i|d\n"}, {"selected_text", "q|\n\\"}, {"messages", json::Value::array({json::Value{{"id", "m|"}, {"body", "b\n"}}})}}};
    auto read = parse_pvx(render_pvx(note));
    ASSERT_TRUE(read) << title;
    EXPECT_EQ(read->content, content) << title;
    EXPECT_EQ(read->threads.at(0)["id"], "i|d\n") << title;
    EXPECT_EQ(read->threads.at(0)["selected_text"], "q|\n\\") << title;
    EXPECT_EQ(read->threads.at(0)["messages"].at(0)["id"], "m|") << title;
    // A title with a CR does not come back unchanged, so just its content and thread are compared.
    if (title.find('\r') == std::string::npos) {
      EXPECT_EQ(read->title, title);
    }
  }
  // Line breaks in a title become spaces once; the second round trip changes nothing.
  NoteView multi;
  multi.title = "one\r\ntwo\nthree";
  auto once = parse_pvx(render_pvx(multi));
  ASSERT_TRUE(once);
  EXPECT_EQ(once->title, "one two three");
  multi.title = once->title;
  EXPECT_EQ(parse_pvx(render_pvx(multi))->title, "one two three");
}

}  // namespace
}  // namespace torvane::etapi
