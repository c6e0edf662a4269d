// Code fences, <mark> tags and the worklog shape shared by the highlight and worklog routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/etapi/organize/marks.h"

namespace torvane::etapi {
namespace {

// The lines that count as prose, by number from 1.
std::vector<int> prose_lines(const std::vector<std::string>& lines) {
  // The fence carries the state from line to line, so one object must see the lines in order,
  // starting outside any code.
  CodeFence fence;
  std::vector<int> prose;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (track_code_fence(fence, lines[i])) prose.push_back(static_cast<int>(i + 1));
  }
  return prose;
}

// A fence closes on a run of the same character, at least as long as the opening one, with nothing
// but white space after it. A word after the opening run is fine, so "``` python" opens a fence
// while "``` word" cannot close one. The delimiter lines are not prose either: "a", "```", "in",
// "```", "b" gives 1 and 5. A fence left open runs to the last line.
TEST(Marks, FenceTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<int> prose;
  };
  const std::vector<Case> cases = {
      {"plain", {"a", "b"}, {1, 2}},
      {"closed fence", {"a", "```", "in", "```", "b"}, {1, 5}},
      {"four not closed by three", {"````", "```", "in", "````", "b"}, {5}},
      {"tildes do not close backticks", {"```", "~~~", "in"}, {}},
      {"word after the closing run", {"```", "``` word", "in", "```  ", "b"}, {5}},
      {"word after the opening run", {"``` python", "in", "```", "b"}, {4}},
      {"indented fence opens", {"    ```", "in", "\t```", "b"}, {4}},
      {"CR counts as white space", {"```\r", "in", "```\r", "b\r"}, {4}},
      {"mixed run is prose", {"```~~~", "b"}, {1, 2}},
      {"two backticks", {"``", "b"}, {1, 2}},
      {"unclosed", {"a", "~~~", "b", "c"}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prose_lines(c.lines), c.prose) << c.name;
  }
  // Leading spaces are not counted and the run stops at the "x", which leaves 4. Two backticks
  // followed by a tilde are no fence, which is reported as 0.
  EXPECT_EQ(code_fence_run_length("  ````x"), 4u);
  EXPECT_EQ(code_fence_run_length("``~"), 0u);
}

// Holds copies of the text and colour so that matches can be compared by value. No colour
// attribute (nullopt) and an empty one ("") are different results.
struct Found {
  std::string text;
  std::optional<std::string> color;
  friend bool operator==(const Found&, const Found&) = default;
};

TEST(Marks, TagTable) {
  struct Case {
    std::string line;
    std::vector<Found> found;
  };
  // A match ends at the first closing tag, so the nested case yields "<mark>in" and the rest has
  // no opening tag left. The tag must be lower case, with either no attribute or data-color in
  // double quotes; even "<mark >" is refused. A failed opening such as "<marked>" does not hide a
  // later valid mark.
  const std::vector<Case> cases = {
      {"a <mark>one</mark> b <mark data-color=\"red\">two</mark>", {{"one", std::nullopt}, {"two", "red"}}},
      {"<mark data-color=\"\">e</mark>", {{"e", ""}}},
      {"<mark\u3000\tdata-color=\"#fff\">w</mark>", {{"w", "#fff"}}},
      {"<mark><mark>in</mark> out</mark>", {{"<mark>in", std::nullopt}}},
      {"<MARK>no</MARK>", {}},
      {"<mark class=\"x\">no</mark>", {}},
      {"<mark data-color='red'>no</mark>", {}},
      {"<mark >no</mark>", {}},
      {"<mark>open only", {}},
      {"<marked>x</mark><mark>y</mark>", {{"y", std::nullopt}}},
      {"<mark>a</mark><mark>b</mark>", {{"a", std::nullopt}, {"b", std::nullopt}}},
  };
  for (const Case& c : cases) {
    std::vector<Found> found;
    for (const MarkMatch& mark : find_marks(c.line)) {
      // The match gives offsets into the line, so the length is the end minus the start.
      found.push_back({std::string(c.line.substr(mark.text_start, mark.text_end - mark.text_start)),
                       mark.color ? std::optional<std::string>(*mark.color) : std::nullopt});
    }
    EXPECT_EQ(found, c.found) << c.line;
  }
}

TEST(Marks, WorklogShape) {
  // The keys are out of order, and "from" and "to" have no place in the answer. Of the messages,
  // one lacks most fields and one is not an object.
  const json::Value thread = json::Value::parse(
      R"({"to":3,"selected_text":"q","id":"w-1","from":1,"description":"d","created_at":5,)"
      R"("messages":[{"id":"m","created_at":6,"body":"b"},{"id":7},"text"]})");
  // "selected_text" comes out as "quote" and "messages" as "entries". Missing fields become null,
  // the numeric id 7 is passed on as a number, and the bare string still yields an entry made of
  // nulls.
  EXPECT_EQ(worklogs_to_json(thread).dump(),
            R"({"created_at":5,"description":"d","entries":[{"body":"b","created_at":6,"id":"m"},)"
            R"({"body":null,"created_at":null,"id":7},{"body":null,"created_at":null,"id":null}],"id":"w-1","quote":"q"})");
  // A thread that is not an object, or whose messages are null, still gives the full shape with an
  // empty entry list.
  EXPECT_EQ(worklogs_to_json(json::Value("plain")).dump(),
            R"({"created_at":null,"description":null,"entries":[],"id":null,"quote":null})");
  EXPECT_EQ(worklogs_to_json(json::Value{{"messages", nullptr}}).dump(),
            R"({"created_at":null,"description":null,"entries":[],"id":null,"quote":null})");
}

}  // namespace
}  // namespace torvane::etapi
