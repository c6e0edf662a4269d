// The pure pieces of the note reading routes: the entity tag, the line rule and text views, the
// query reader, the search window and the group map.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cmd/etapi/notes_read/note_routes.h"
#include "cmd/etapi/notes_read/note_search.h"
#include "cmd/etapi/notes_read/text_views.h"
#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/notes_read/workspaces.h"
#include "util/siphash.h"
#include "util/unicode.h"

namespace torvane::etapi {
namespace {

// Checks the text helpers behind the note reading routes on strings built in memory, with no
// server, connection or file. The etag tests pin the hash to values computed elsewhere and to
// itself when fed in pieces. The text view tests fix where a line ends and how it is numbered,
// which the outline, the first lines and the line ranges have to agree on. The remaining tests fix
// how much text surrounds a search match and the exact JSON of the group map.
TEST(NoteEtag, MatchesCPythonBytesHashWithSeedZero) {
  // PYTHONHASHSEED=0 python3 -c "print(hash(b'…' + b'\xff') % 2**64)"
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"3476900567878811119\""},
      {"hello", "\"16156531084128653017\""},
      {"abc", "\"17224545590736200989\""},
      {"1234567", "\"13377084036623622212\""},
      {"0123456789abcdef012", "\"9810795556810129793\""},
      {"\xce\xa9mega line\n", "\"18148790408843042580\""},
  };
  // The lengths differ to reach different paths of the hash. With the 0xff byte added, "1234567"
  // is 8 bytes, exactly one SipHash word, while the 19 characters of the digit string make 20, two
  // words and a tail of 4.
  for (const auto& [content, tag] : cases) {
    EXPECT_EQ(note_etag(content), tag) << content;
  }
}

TEST(NoteEtag, PiecewiseHashEqualsWholeHash) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  // The cut runs from 0 to 56 inclusive, so either piece may be empty and the first may end
  // anywhere inside an 8-byte word. A hasher that lost the bytes left over between updates would
  // fail here.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SipHash13 pieces(3, 5);
    pieces.update(text.substr(0, cut)).update(text.substr(cut));
    EXPECT_EQ(pieces.finish(), siphash13(3, 5, text)) << cut;
  }
}

TEST(TextViews, LineRule) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n\n", {"", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"x\r", {"x\r"}},
  };
  // A newline ends a line and does not open an empty one after it, so "a\n" is one line and
  // "a\n\n" is two. One CR goes with the newline it precedes: "a\r\r\n" keeps its first CR, and
  // "x\r" keeps its CR because no newline follows.
  for (const Case& c : cases) {
    std::vector<std::string> got;
    LineCursor cursor(c.text);
    while (auto line = cursor.next()) got.emplace_back(*line);
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_EQ(count_lines(c.text), c.lines.size()) << c.text;
  }
}

TEST(TextViews, OutlineTable) {
  const std::string bar = "\u2502";
  struct Case {
    const char* name;
    std::string content;
    std::string outline;
  };
  const std::vector<Case> cases = {
      {"one heading on line 2", "intro\n## Two\nend", "   2" + bar + "## Two"},
      {"three spaces kept", "   # Indented", "   1" + bar + "   # Indented"},
      {"four spaces", "    # No", ""},
      {"four tabs", "\t\t\t\t# No", ""},
      {"two no-break spaces", "\u00a0\u00a0# No", ""},
      {"single hash", "#", "   1" + bar + "#"},
      {"hash then letter", "#Tag", ""},
      {"hash then tab", "#\tx", ""},
      {"seven hashes", "####### x", ""},
      {"six hashes", "###### x", "   1" + bar + "###### x"},
      {"CR dropped", "# A\r\nb", "   1" + bar + "# A"},
      {"fenced heading", "```\n# In\n```\n# Out", "   4" + bar + "# Out"},
      {"four backticks not closed by three", "````\n```\n# In\n````\n# Out", "   5" + bar + "# Out"},
      {"tildes do not close backticks", "```\n~~~\n# In", ""},
      {"backticks with a word do not close", "```\n``` word\n# In\n```  \n# Out", "   5" + bar + "# Out"},
      {"info string opens", "```python {run=inline}\n# In\n```\n# Out", "   4" + bar + "# Out"},
      {"mixed run opens on its backticks", "```~~~\n# In", ""},
      {"indented fence line is no fence", "    ```\n# Out", "   2" + bar + "# Out"},
      {"blank line inside a fence", "~~~\n\n# In\n~~~\n# Out", "   5" + bar + "# Out"},
      {"unclosed fence hides the rest", "# A\n```\n# B\n# C", "   1" + bar + "# A"},
      {"two headings", "# A\n## B", "   1" + bar + "# A\n   2" + bar + "## B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(note_outline(c.content), c.outline) << c.name;
  }
}

TEST(TextViews, NumberedLinesPadToFourColumns) {
  std::string out;
  append_numbered_line(out, 7, "abc");
  EXPECT_EQ(out, "   7\u2502abc");
  out.clear();
  append_numbered_line(out, 12345, "x");
  // The width of four is a minimum: five digits are printed whole and push the bar right by one
  // column.
  EXPECT_EQ(out, "12345\u2502x");
  std::string long_note;
  for (int i = 1; i <= 12345; ++i) long_note += i == 12345 ? "# Deep\n" : "x\n";
  EXPECT_EQ(note_outline(long_note), "12345\u2502# Deep");
}

TEST(TextViews, SummaryAndRanges) {
  std::string lines25;
  for (int i = 1; i <= 25; ++i) lines25 += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(note_first_lines(lines25, 3), "l1\nl2\nl3");
  EXPECT_EQ(note_first_lines(lines25, 0), "");
  EXPECT_EQ(note_first_lines("a\r\nb\r\n", 99), "a\nb");
  struct Case {
    std::uint64_t from, to;
    bool numbered;
    std::string body;
  };
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\nnine\nten";
  const std::vector<Case> cases = {
      {0, 1, false, "1"},
      {3, 4, false, "3\n4"},
      {4, 3, false, ""},
      {11, 20, false, ""},
      {9, 10, true, "   9\u2502nine\n  10\u2502ten"},
      {10, UINT64_MAX, false, "ten"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(note_line_range(ten, c.from, c.to, c.numbered), c.body) << c.from << ".." << c.to;
  }
}

TEST(NoteSearch, ContentWindowCountsCharacters) {
  std::string ascii(300, 'x');
  ascii.replace(100, 5, "NEEDL");
  // The match covers 100 to 104. The window takes 50 characters before it and 150 after, so it
  // runs from 50 up to 255, 205 in length.
  EXPECT_EQ(content_match_snippet(ascii, "needl"), ascii.substr(50, 205));
  EXPECT_EQ(content_match_snippet(std::string(20, 'y') + "Hit" + std::string(10, 'z'), "hit"),
            std::string(20, 'y') + "Hit" + std::string(10, 'z'));
  // 60 accented letters before the match: 50 of them kept, each two bytes.
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\u00e9";
  const std::string around = accented + "KEY" + accented;  // the snippet is a view into it
  auto snippet = content_match_snippet(around, "key");
  ASSERT_TRUE(snippet);
  EXPECT_EQ(scalar_count(*snippet), 50u + 3u + 60u);
  EXPECT_EQ(content_match_snippet("abc", "zz"), std::nullopt);
}

TEST(NoteSearch, ContentMatchEndsAfterTheSourceOfItsLastByte) {
  // "İ" lowers to "i̇" (i + U+0307): a needle "i" matches its first byte and the snippet still
  // holds the whole source character.
  const std::string content = "\u0130" + std::string(200, 'a');
  auto snippet = content_match_snippet(content, to_lower("i"));
  ASSERT_TRUE(snippet);
  EXPECT_TRUE(snippet->starts_with("\u0130"));
  EXPECT_EQ(scalar_count(*snippet), 151u);
  // Contents lower a final capital sigma to σ, the needle lowers it to ς.
  EXPECT_EQ(content_match_snippet("\u039f\u0394\u039f\u03a3 x", to_lower("\u039f\u0394\u039f\u03a3")), std::nullopt);
  EXPECT_TRUE(content_match_snippet("\u039f\u0394\u039f\u03a3 x", "\u03bf\u03b4\u03bf\u03c3"));
}

TEST(GroupMap, PathsPrefixesAndByteOrder) {
  GroupMap groups;
  // The third argument counts a note at the path, the fourth marks a folder. "A" comes last, after
  // "A/B" has already made it as a prefix with no notes, and must still end with one.
  for (const char* path : {"a", "B", "A/B", "A-x", "A B", "A"}) add_group_path(groups, path, true, false);
  add_group_path(groups, "A//B", true, false);
  add_group_path(groups, "Docs", false, true);
  add_group_path(groups, "X/Y/Z", true, false);
  // Order is by byte value: space (0x20), "-" (0x2d), "/" (0x2f), and capitals before "a". "A//B"
  // is split at each slash, so its parent is "A/", an entry of its own.
  EXPECT_EQ(group_map_json(groups),
            R"([{"path":"A","notes":1,"folder":false},{"path":"A B","notes":1,"folder":false},)"
            R"({"path":"A-x","notes":1,"folder":false},{"path":"A/","notes":0,"folder":false},)"
            R"({"path":"A//B","notes":1,"folder":false},{"path":"A/B","notes":1,"folder":false},)"
            R"({"path":"B","notes":1,"folder":false},{"path":"Docs","notes":0,"folder":true},)"
            R"({"path":"X","notes":0,"folder":false},{"path":"X/Y","notes":0,"folder":false},)"
            R"({"path":"X/Y/Z","notes":1,"folder":false},{"path":"a","notes":1,"folder":false}])");
}

}  // namespace
}  // namespace torvane::etapi
