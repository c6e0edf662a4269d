// The typed annotation records: defaults, checks and the normalised form they write.
#include "cmd/notes/annotations.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

// Reads annotation records from JSON, writes them back and compares the result with exact strings,
// so a change in defaults, key order or error wording fails here. One helper per record type folds
// success and failure into a single string: a written record starts with a brace and a refusal
// with "error: ", so one table can hold both kinds of case. The last test takes another way in,
// through a JSON value that is already parsed, and looks at the field itself.
std::string thread_round_trip(std::string_view text) {
  auto thread = deserialize_thread(text);
  if (!thread) return "error: " + thread.error().message;
  std::string out;
  append_thread(out, *thread);
  return out;
}

std::string highlight_round_trip(std::string_view text) {
  auto highlight = deserialize_highlight(text);
  if (!highlight) return "error: " + highlight.error().message;
  std::string out;
  append_highlight(out, *highlight);
  return out;
}

std::string snapshot_round_trip(std::string_view text) {
  auto snapshot = deserialize_snapshot(text);
  if (!snapshot) return "error: " + snapshot.error().message;
  std::string out;
  append_snapshot(out, *snapshot);
  return out;
}

// Both views point at string literals, which live as long as the program, so a case owns no text.
struct Case {
  std::string_view input;
  std::string_view expected;  // the record written again, or "error: {message}"
};

// Number fields go by how the number is written: 1.0 and 1e3 are refused as floating point though
// they are whole, while -1 is an integer and fails on its value. Input lacking both `id` and
// `from` reports `id`. In array form the position picks the field, so ["t",1,2,"q"] fills the
// first four and leaves three to defaults.
TEST(Annotations, ThreadsReadAndWriteNormalised) {
  const Case cases[] = {
      // Defaults are filled in and always written.
      {R"({"id":"t","from":0,"to":0,"selected_text":"q"})",
       R"({"id":"t","from":0,"to":0,"selected_text":"q","description":"","messages":[],"created_at":0})"},
      // Reverse order and an unknown key read the same; the unknown key is gone.
      {R"({"extra":{"b":1},"created_at":9,"messages":[{"body":"hi","id":"m"}],"description":"d","selected_text":"q","to":2,"from":1,"id":"t"})",
       R"({"id":"t","from":1,"to":2,"selected_text":"q","description":"d","messages":[{"id":"m","body":"hi","created_at":0}],"created_at":9})"},
      {R"({"id":"t","from":0,"to":0})", "error: missing field `selected_text`"},
      {R"({"to":0,"selected_text":"q"})", "error: missing field `id`"},
      {R"({"id":"t","from":18446744073709551615,"to":0,"selected_text":"q"})",
       R"({"id":"t","from":18446744073709551615,"to":0,"selected_text":"q","description":"","messages":[],"created_at":0})"},
      {R"({"id":"t","from":-1,"to":0,"selected_text":"q"})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"id":"t","from":1.5,"to":0,"selected_text":"q"})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"t","from":1.0,"to":0,"selected_text":"q"})",
       "error: invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"t","from":1e3,"to":0,"selected_text":"q"})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":"t","from":null,"to":0,"selected_text":"q"})",
       "error: invalid type: null, expected u64"},
      {R"({"id":"t","from":"5","to":0,"selected_text":"q"})",
       "error: invalid type: string \"5\", expected u64"},
      {R"({"id":"t","from":18446744073709551616,"to":0,"selected_text":"q"})", "error: "},
      {R"({"id":"t","id":"u","from":0,"to":0,"selected_text":"q"})",
       "error: duplicate field `id`"},
      {R"({"id":null,"from":0,"to":0,"selected_text":"q"})",
       "error: invalid type: null, expected a string"},
      // A message without a body refuses its thread.
      {R"({"id":"t","from":0,"to":0,"selected_text":"q","messages":[{"id":"m"}]})",
       "error: missing field `body`"},
      {R"({"id":"t","from":0,"to":0,"selected_text":"q","messages":null})",
       "error: invalid type: null, expected a sequence"},
      // Array form: trailing defaults may be left out, nothing else.
      {R"(["t",1,2,"q"])",
       R"({"id":"t","from":1,"to":2,"selected_text":"q","description":"","messages":[],"created_at":0})"},
      {R"(["t",1,2])", "error: invalid length 3, expected struct Thread with 7 elements"},
      {R"(["t",1,2,"q","d",[],0,"x"])", "error: trailing characters"},
      {R"("t")", "error: invalid type: string \"t\", expected struct Thread"},
  };
  for (const Case& c : cases) {
    std::string got = thread_round_trip(c.input);
    // A bare prefix leaves the wording open: 18446744073709551616 is one past the largest u64, and
    // any refusal will do. Other cases must match in full.
    if (c.expected == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ")) << c.input << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(Annotations, HighlightsAndSnapshotsReadAndWriteNormalised) {
  // The text is optional and has no written default: null and absent both come back without the
  // key, unlike a thread's empty description. Three array elements are therefore enough, yet the
  // error for two still names all four fields.
  const Case highlights[] = {
      {R"({"from":1,"to":2,"color":"red","text":null})", R"({"from":1,"to":2,"color":"red"})"},
      {R"({"from":1,"to":2,"color":"red"})", R"({"from":1,"to":2,"color":"red"})"},
      {R"({"text":"a\"b","color":"red","to":2,"from":1,"other":1})",
       R"({"from":1,"to":2,"color":"red","text":"a\"b"})"},
      {R"({"from":1,"to":2})", "error: missing field `color`"},
      {R"([1,2,"red"])", R"({"from":1,"to":2,"color":"red"})"},
      {R"([1,2,"red","t"])", R"({"from":1,"to":2,"color":"red","text":"t"})"},
      {R"([1,2])", "error: invalid length 2, expected struct Highlight with 4 elements"},
  };
  for (const Case& c : highlights) {
    EXPECT_EQ(highlight_round_trip(c.input), c.expected) << c.input;
  }

  // Both snapshot fields are required, so empty content and a zero `ts` are real values and are
  // written out.
  const Case snapshots[] = {
      {R"({"content":"","ts":0})", R"({"content":"","ts":0})"},
      {R"({"content":"x"})", "error: missing field `ts`"},
      {R"(["x",7])", R"({"content":"x","ts":7})"},
      {R"({"content":"x","ts":-2})", "error: invalid value: integer `-2`, expected u64"},
  };
  for (const Case& c : snapshots) {
    EXPECT_EQ(snapshot_round_trip(c.input), c.expected) << c.input;
  }
}

TEST(Annotations, AParsedValueKeepsTheLastOfARepeatedKey) {
  // Arguments arrive as values already parsed, so a repeat is no longer visible.
  auto value = json::read_value(R"({"id":"a","id":"b","from":0,"to":0,"selected_text":"q"})");
  ASSERT_TRUE(value);
  // The same reader takes text or a parsed value. In text a second `id` is a duplicate-field
  // error, but this object holds a single `id`, "b", so there is nothing left to refuse.
  auto thread = deserialize_thread(json::node_from_value(*value));
  ASSERT_TRUE(thread) << thread.error().message;
  EXPECT_EQ(thread->id, "b");
}

}  // namespace
}  // namespace torvane
