// Line operations and diff hunks applied to a note's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/notes_read/text_views.h"
#include "cmd/etapi/patch/line_patch.h"
#include "util/json_write.h"

namespace torvane::etapi {
namespace {

Result<std::string> run(const std::string& content, const std::string& ops_json) {
  auto node = json::read_node(ops_json);
  EXPECT_TRUE(node.has_value()) << ops_json;
  auto ops = read_patch_ops(*node);
  EXPECT_TRUE(ops.has_value()) << ops_json << ": " << (ops ? "" : ops.error().placed_text());
  return apply_patch_ops(content, std::move(*ops));
}

std::string diff_op(const std::string& patch) {
  std::string out = R"([{"op":"diff","patch":)";
  json::append_json_string(out, patch);
  return out + "}]";
}

TEST(LinePatch, OperationTable) {
  struct Case {
    std::string content;
    std::string ops;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc", R"([{"op":"replace","line":2,"text":"x\ny"},{"op":"delete","line":2}])", "a\nc"},
      {"a\nb\nc\nd", R"([{"op":"delete_range","from":2,"to":99}])", "a\n"},
      {"a\nb\nc", R"([{"op":"delete_range","from":4,"to":9},{"op":"delete","line":0}])", "a\nb\nc"},
      {"a\nb", R"([{"op":"append","text":"\n"}])", "a\nb\n\n"},
      {"a\nb", R"([["insert",2,"t"],{"op":"insert","line":99,"text":"z"},{"op":"insert","line":0,"text":"s"}])", "s\na\nt\nb\nz"},
      {"a\nb\nc", R"([{"text":"X\nY","to":3,"op":"replace_range","from":2,"line":7}])", "a\nX\nY"},
      {"a\r\nb\r\n", "[]", "a\r\nb\r\n"},
      {"a\r\nb\r\n", R"([{"op":"insert","line":1,"text":""}])", "a\r\nb\r\n"},
      // Lines the operations do not name keep their bytes: CR LF, a lone CR, an empty last line.
      {"a\r\nb\r\n", R"([{"op":"replace","line":1,"text":"A"}])", "A\r\nb\r\n"},
      {"a\n\n", R"([{"op":"replace","line":1,"text":"A"}])", "A\n\n"},
      {"a\r\r\nb\n", R"([{"op":"replace","line":2,"text":"c"}])", "a\r\r\nc\n"},
      {"a\nb\n", R"([{"op":"delete","line":2}])", "a\n"},
      {"a\nb", R"([{"op":"delete","line":2}])", "a\n"},
      // A line from a text ends as the text says, else as the line whose place it takes.
      {"a\r\nb\r\n", R"([{"op":"insert","line":2,"text":"t"},{"op":"append","text":"c"}])", "a\r\nt\r\nb\r\nc\r\n"},
      {"a\nb\n", R"([{"op":"append","text":"c"}])", "a\nb\nc\n"},
      {"a\nb", R"([{"op":"append","text":"c"}])", "a\nb\nc"},
      {"a\nb", R"([{"op":"append","text":"c\n"}])", "a\nb\nc\n"},
      {"a\nb\n", R"([{"op":"replace_range","from":2,"to":2,"text":"X\r\nY"}])", "a\nX\r\nY\n"},
      {"", R"([{"op":"append","text":"x\ny"}])", "x\ny"},
      // A diff's empty line without a break adds no byte, so no line for the next operation; a
      // line an operation empties stays a line.
      {"a\n", R"([{"op":"diff","patch":"@@ -1,0 +2 @@\n+\n\\ No newline at end of file\n"},["append","x"]])", "a\nx\n"},
      {"a\nb", R"([{"op":"replace","line":2,"text":""},["append","x"]])", "a\n\nx\n"},
  };
  for (const Case& c : cases) {
    auto after = run(c.content, c.ops);
    ASSERT_TRUE(after.has_value()) << c.ops << ": " << after.error().message;
    EXPECT_EQ(*after, c.after) << c.ops;
  }
}

TEST(LinePatch, DiffTable) {
  struct Case {
    std::string content;
    std::string patch;
    std::optional<std::string> after;  // none: refused
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\nd\ne", "--- a/note\n+++ b/note\n@@ -1,1 +1,2 @@\n a\n+x\n@@ -4,1 +5,1 @@\n-d\n+D\n", "a\nx\nb\nc\nD\ne"},
      {"a\nb\nc", "@@ -2,0 +3 @@\n+X\n", "a\nb\nX\nc"},
      {"", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n"},
      {"a\nb\nc",
       "@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+C\n\\ No newline at end of file\n", "a\nb\nC"},
      {"a\nb\nc", "@@ -1,1 +1,1 @@\n-a\n+A\n--- a/other\n+++ b/other\n", "A\nb\nc"},
      {"a\nb\nc", "no hunks here\n", "a\nb\nc"},
      {"a\nb\nc", "@@ -5\n+Z\n", std::nullopt},
      {"a\nb\nc", "@@ -9223372036854775809,1 +1 @@\n+T\n", std::nullopt},
      {"a\nb\nc", "@@ -99999999999999999999999,0 +4 @@\n+T\n", "a\nb\nc\nT\n"},
      {"a\nb\nc", "@@ -2,1 +2,1 @@\n-q\n+Q\n", std::nullopt},
      {"a\nb\nc", "@@ -2,2 +2,2 @@\n b\n", std::nullopt},
      // Headers that understate their counts: the lines past the count are refused, never
      // skipped as text between hunks.
      {"a\nb\nc\nd\ne", "@@ -1,1 +1,1 @@\n a\n-b\n+B\n", std::nullopt},
      {"a\nb\nc\nd\ne", "@@ -1,1 +1,1 @@\n-a\n+A\n-b\n+B\n", std::nullopt},
      {"a\nb\nc", "@@ -1,1 +1,1 @@\n-a\n+A\n b\n", std::nullopt},
      {"a\nb\nc", "@@ -1,1 +1,1 @@\n-a\n+A\n--- a/note\n@@ -2,1 +2,1 @@\n-b\n+B\n", std::nullopt},
      // What cannot be a hunk line still separates hunks.
      {"a\nb\nc", "@@ -1,1 +1,1 @@\n-a\n+A\n\ntext between\n\\ marker\n@@ -3 +3 @@\n-c\n+C\n", "A\nb\nC"},
      // Untouched lines keep their bytes; added lines end as the diff says (GNU patch's output).
      {"a\n\n", "@@ -1 +1 @@\n-a\n+A\n", "A\n\n"},
      {"a\n\n", "@@ -1,0 +2 @@\n+x\n", "a\nx\n\n"},
      {"a\r\r\nb\n", "@@ -2 +2 @@\n-b\n+c\n", "a\r\r\nc\n"},
      {"a\r\nb\r\n", "@@ -2 +2 @@\n-b\r\n+c\r\n", "a\r\nc\r\n"},
      {"a\r\nb\r\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\r\nc\n"},
      {"a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+c\n", "a\nc\n"},
      {"a\nb", "@@ -2,0 +3 @@\n+c\n", "a\nb\nc\n"},
      {"a\r", "@@ -1 +1 @@\n-a\r\n\\ No newline at end of file\n+b\r\n\\ No newline at end of file\n", "b\r"},
      {"a\nb\n", "@@ -1 +1 @@\n-a\n+A\n\\ No newline at end of file\n", "A\nb\n"},
      // A diff that does not know the note lacks a final break leaves it without one.
      {"a\nb", "@@ -2 +2 @@\n-b\n+c\n", "a\nc"},
      {"a\nb", "@@ -2 +2,2 @@\n b\n+c\n", "a\nb\nc"},
      {"a\nb", "@@ -2 +2 @@\n-b\n+\n", "a\n\n"},
      // Two insertions at one place apply in their order.
      {"a\nb\nc\n", "@@ -2,0 +3 @@\n+x\n@@ -2,0 +4 @@\n+y\n", "a\nb\nx\ny\nc\n"},
  };
  for (const Case& c : cases) {
    auto after = run(c.content, diff_op(c.patch));
    if (c.after) {
      ASSERT_TRUE(after.has_value()) << c.patch << ": " << after.error().message;
      EXPECT_EQ(*after, *c.after) << c.patch;
    } else {
      EXPECT_FALSE(after.has_value()) << c.patch;
    }
  }
}

TEST(LinePatch, MalformedBodies) {
  for (const char* body : {R"([{"op":"insert","line":-0,"text":"t"}])", R"([{"op":"insert","line":1.0,"text":"t"}])",
                           R"([{"op":"insert","line":"3","text":"t"}])", R"([{"op":"insert","line":null,"text":"t"}])",
                           R"([{"op":"move","line":1}])", R"([{"line":1}])", R"([{"op":"delete","op":"delete","line":1}])",
                           R"([{"op":"append","text":"ok"},{"op":"delete"}])", R"([["insert",3]])",
                           R"([["delete",1,2]])", R"({"op":"append","text":"t"})"}) {
    auto node = json::read_node(body);
    ASSERT_TRUE(node.has_value()) << body;
    EXPECT_FALSE(read_patch_ops(*node).has_value()) << body;
  }
}

// Hunks that go back or overlap are refused as GNU patch refuses them; so is a range that goes
// backwards.
TEST(LinePatch, OrderIsKept) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  struct Case {
    std::string content, ops, message;
  };
  const std::vector<Case> cases = {
      {ten, diff_op("@@ -8 +7,0 @@\n-l8\n@@ -2,0 +3 @@\n+new\n"), "the hunks are out of order"},
      {ten, diff_op("@@ -8 +8 @@\n-l8\n+x\n@@ -2 +2 @@\n-l2\n+y\n"), "the hunks are out of order"},
      // The order is judged before a stale hunk is.
      {ten, diff_op("@@ -8 +7,0 @@\n-l8(\n@@ -2,0 +3 @@\n+new\n"), "the hunks are out of order"},
      {"a\nb\nc\n", diff_op("@@ -1,2 +1 @@\n-a\n b\n@@ -2 +1,2 @@\n b\n+x\n"), "the hunks are out of order"},
      {"a\n", diff_op("@@ -1 +1 @@\n-a\n+A\n@@ -1 +1 @@\n-A\n+B\n"), "the hunks are out of order"},
      {"a\nb\n", diff_op("@@ -1,2 +1,2 @@\n-a\n-b\n+A\n+B\n@@ -1,0 +3 @@\n+c\n"), "the hunks are out of order"},
      {"a\nb\nc", R"([{"op":"delete_range","from":3,"to":2}])", "the range is out of order: from 3 to 2"},
      {"a\nb\nc", R"([{"op":"append","text":"d"},{"op":"replace_range","from":9,"to":1,"text":"x"}])",
       "the range is out of order: from 9 to 1"},
  };
  for (const Case& c : cases) {
    auto after = run(c.content, c.ops);
    ASSERT_FALSE(after.has_value()) << c.ops << ": " << *after;
    EXPECT_EQ(after.error().message, c.message) << c.ops;
  }
}

// The answer counts the lines the read routes count, and a split gives the text back.
TEST(LinePatch, LinesOfAText) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0}, {"\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\n\n", 2}, {"a\r\r\n\r", 2}, {"\r\n\r\n", 2},
  };
  for (const auto& [text, count] : cases) {
    const std::vector<NoteLine> lines = split_note_lines(text);
    EXPECT_EQ(lines.size(), count) << text;
    EXPECT_EQ(count_lines(text), count) << text;
    EXPECT_EQ(note_text(lines), text);
  }
  EXPECT_EQ(split_note_lines("a\r\r\nb\r"), (std::vector<NoteLine>{{"a\r", LineBreak::CrLf}, {"b\r", LineBreak::None}}));
}

}  // namespace
}  // namespace torvane::etapi
