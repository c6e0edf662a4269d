// Line operations and diff hunks applied to a note's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"a\nb\nc\nd", R"([{"op":"delete_range","from":2,"to":99}])", "a"},
      {"a\nb\nc", R"([{"op":"delete_range","from":3,"to":2},{"op":"delete","line":0}])", "a\nb\nc"},
      {"a\nb", R"([{"op":"append","text":"\n"}])", "a\nb\n"},
      {"a\nb", R"([["insert",2,"t"],{"op":"insert","line":99,"text":"z"},{"op":"insert","line":0,"text":"s"}])", "s\na\nt\nb\nz"},
      {"a\nb\nc", R"([{"text":"X\nY","to":3,"op":"replace_range","from":2,"line":7}])", "a\nX\nY"},
      {"a\r\nb\r\n", "[]", "a\r\nb\r\n"},
      {"a\r\nb\r\n", R"([{"op":"insert","line":1,"text":""}])", "a\r\nb\r\n"},
      {"a\r\nb\r\n", R"([{"op":"replace","line":1,"text":"A"}])", "A\nb"},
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
      {"", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny"},
      {"a\nb\nc",
       "@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+C\n\\ No newline at end of file\n", "a\nb\nC"},
      {"a\nb\nc", "@@ -1,1 +1,1 @@\n-a\n+A\n--- a/other\n+++ b/other\n", "A\nb\nc"},
      {"a\nb\nc", "no hunks here\n", "a\nb\nc"},
      {"a\nb\nc", "@@ -5\n+Z\n", std::nullopt},
      {"a\nb\nc", "@@ -9223372036854775809,1 +1 @@\n+T\n", std::nullopt},
      {"a\nb\nc", "@@ -99999999999999999999999,0 +4 @@\n+T\n", "a\nb\nc\nT"},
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

TEST(LinePatch, LineCount) {
  EXPECT_EQ(count_note_lines(""), 0u);
  EXPECT_EQ(count_note_lines("\n"), 1u);
  EXPECT_EQ(count_note_lines("a\nb"), 2u);
  EXPECT_EQ(count_note_lines("a\nb\n"), 2u);
}

}  // namespace
}  // namespace torvane::etapi
