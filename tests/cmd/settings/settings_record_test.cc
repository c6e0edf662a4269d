/*
 * Checks how a settings record is built by default, decoded from JSON and written out again in two
 * forms. The decoding tests go through read_text, which parses text into a node and passes it to
 * deserialize_settings; object_with and array_of build that text around a valid base, so that a
 * single changed member decides the outcome. The writing tests start from sample_settings and
 * compare the ordered reply form and the sorted file form with exact bytes, and the reply form is
 * decoded again to show that nothing is lost. Error messages are compared whole, so rewording one
 * in the reader breaks a case here.
 */
#include "cmd/settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

// Apart from shell_arg, these values differ from the default record, so a comparison can tell a
// value that was read from one that was filled in. There are no braces because object_with adds
// them.
const char* const kRequired =
    R"("font_family":"Sans","font_size":14,"dark_mode":true,"shell":"zsh","shell_arg":"-c")";

// The text must be well-formed JSON, since the node is dereferenced right after the check. What
// comes back is therefore the outcome of the decoding step alone.
json::Read<Settings> read_text(const std::string& text) {
  auto node = json::read_node(text);
  EXPECT_TRUE(node.has_value()) << text;
  return deserialize_settings(*node);
}

// Extra members go behind the required ones. A name that is already required then appears twice
// and its later value counts, which is how the error cases replace font_size or font_family
// without leaving a required key out.
std::string object_with(const std::string& members) {
  return "{" + std::string(kRequired) + (members.empty() ? "" : "," + members) + "}";
}

// The five required values and then `count - 5` more, each the default record's value of its
// field in field order; optionally `bad` in place of element `bad_index`.
std::string array_of(std::size_t count, std::size_t bad_index = 0, const char* bad = nullptr) {
  // The default record dumps to 41 items, so array_of(5) holds just the required values and
  // array_of(42) gets one "surplus" string from the filling loop.
  json::OrderedValue fields = settings_to_json(settings_default());
  std::vector<std::string> items;
  for (auto it = fields.begin(); it != fields.end(); ++it) items.push_back(it.value().dump());
  while (items.size() < count) items.push_back("\"surplus\"");
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    // Index 0 is a real position, so it is the null `bad`, not the index, that means no element is
    // replaced.
    out += (bad != nullptr && i == bad_index) ? std::string(bad) : items[i];
  }
  return out + "]";
}

// Literals are pinned here because other tests take settings_default() as their base and would
// follow a changed default without noticing.
TEST(SettingsRecordTest, DefaultRecord) {
  Settings d = settings_default();
  EXPECT_EQ(d.font_family, "IBM Plex Sans Condensed");
  EXPECT_EQ(d.font_size, 16u);
  EXPECT_FALSE(d.dark_mode);
  EXPECT_EQ(d.shell, "bash");
  EXPECT_EQ(d.shell_arg, "-c");
  EXPECT_EQ(d.theme_variant, "light");
  EXPECT_EQ(d.editor_zoom, 100u);
  EXPECT_EQ(d.terminal_letter_spacing, -1);
  EXPECT_EQ(d.etapi_host, "127.0.0.1");
  EXPECT_EQ(d.etapi_port, 37840);
  EXPECT_TRUE(d.print_full_output);
  EXPECT_EQ(d.shell_tab_scrollback, 5000u);
  EXPECT_EQ(d.runners, default_runners());
}

// The vectors are compared whole, so adding, dropping or moving a runner fails as surely as
// editing one.
TEST(SettingsRecordTest, DefaultRunnersInTheirOrder) {
  const std::vector<Runner> expected = {
      {"go, golang", "main.go", "go run {file}"},
      {"python, py, python3", "main.py", "python3 {file}"},
      {"javascript, js, node", "main.js", "node {file}"},
      {"typescript, ts", "main.ts", "npx --no-install tsx {file}"},
      {"ruby, rb", "main.rb", "ruby {file}"},
      {"perl, pl", "main.pl", "perl {file}"},
      {"php", "main.php", "php {file}"},
      {"rust, rs", "main.rs", "rustc -O -o {dir}/main {file} && {dir}/main"},
      {"c", "main.c", "cc -O2 -o {dir}/main {file} && {dir}/main"},
      {"cpp, c++, cc, cxx", "main.cpp", "c++ -O2 -std=c++17 -o {dir}/main {file} && {dir}/main"},
      {"java", "Main.java", "java {file}"},
      {"lua", "main.lua", "lua {file}"},
  };
  EXPECT_EQ(default_runners(), expected);
}

TEST(SettingsRecordTest, OnlyTheRequiredKeysGiveThePerFieldDefaults) {
  auto read = read_text(object_with(""));
  ASSERT_TRUE(read) << read.error().message;
  Settings expected = settings_default();
  expected.font_family = "Sans";
  expected.font_size = 14;
  expected.dark_mode = true;
  expected.shell = "zsh";
  expected.shell_arg = "-c";
  // These two fields have a different value for an absent key than in the default record: an
  // absent theme_variant reads as "" rather than "light", and an absent editor_zoom as 0 rather
  // than 100. The other optional fields take the default record's values.
  expected.theme_variant = "";
  expected.editor_zoom = 0;
  EXPECT_EQ(*read, expected);
}

// Each text decodes, or fails with exactly this error.
TEST(SettingsRecordTest, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Integer limits are tried on both sides: 4294967295 fits a u32 and 4294967296 does not, while
  // 16.0 is refused although it is whole. In array form, trailing values may be absent once the
  // five required ones are there, so 5 elements decode and 4 do not. Element 5 is the first
  // optional one, which is why array_of(7, 5, "null") complains about a u32. array_of(42, 3, "5")
  // is both too long and wrongly typed, and the type error wins because elements are decoded
  // before the surplus is noticed.
  const std::vector<Case> cases = {
      {"{}", "missing field `font_family`"},
      {R"({"font_family":"a","font_size":1,"dark_mode":true,"shell":"s","Shell_arg":"-c"})",
       "missing field `shell_arg`"},
      {R"({"font_family":"a","font_size":1,"shell":"s","shell_arg":"-c"})",
       "missing field `dark_mode`"},
      // A type error anywhere is found before a missing key.
      {R"({"ui_scale":"big"})", "invalid type: string \"big\", expected u32"},
      // Members are visited in key order, not text order.
      {R"({"font_size":-1,"dark_mode":1})", "invalid type: integer `1`, expected a boolean"},
      {object_with(R"("font_size":-1)"), "invalid value: integer `-1`, expected u32"},
      {object_with(R"("font_size":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {object_with(R"("font_size":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {object_with(R"("font_size":16.0)"), "invalid type: floating point `16.0`, expected u32"},
      {object_with(R"("font_size":4294967295)"), ""},
      {object_with(R"("terminal_letter_spacing":-3)"), ""},
      {object_with(R"("terminal_letter_spacing":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {object_with(R"("terminal_letter_spacing":-2147483649)"),
       "invalid value: integer `-2147483649`, expected i32"},
      {object_with(R"("etapi_port":65536)"), "invalid value: integer `65536`, expected u16"},
      {object_with(R"("etapi_port":0)"), ""},
      {object_with(R"("font_family":null)"), "invalid type: null, expected a string"},
      {object_with(R"("code_font":null)"), "invalid type: null, expected a string"},
      {object_with(R"("autosave_files":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {object_with(R"("etapi_token_ref":5,"other":{"x":[null]})"), ""},
      {object_with(R"("snippets":{})"), "invalid type: map, expected a sequence"},
      {object_with(R"("snippets":[5])"), "invalid type: integer `5`, expected struct Snippet"},
      {object_with(R"("snippets":[["t"]])"),
       "invalid length 1, expected struct Snippet with 2 elements"},
      {object_with(R"("snippets":[["t","e","x"]])"),
       "invalid length 3, expected fewer elements in array"},
      {object_with(R"("snippets":[{"trigger":"t"}])"), "missing field `expansion`"},
      {object_with(R"("snippets":[{"expansion":1,"trigger":2}])"),
       "invalid type: integer `1`, expected a string"},
      {object_with(R"("runners":[{"languages":"x","command":"y"}])"), "missing field `file`"},
      {object_with(R"("runners":[["x","y"]])"),
       "invalid length 2, expected struct Runner with 3 elements"},
      {object_with(R"("runners":["x"])"), "invalid type: string \"x\", expected struct Runner"},
      {object_with(R"("runners":[{"languages":"x","file":"f","command":"echo hi","z":0}])"), ""},
      {"\"settings\"", "invalid type: string \"settings\", expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {"7", "invalid type: integer `7`, expected struct Settings"},
      {"[]", "invalid length 0, expected struct Settings with 41 elements"},
      {array_of(4), "invalid length 4, expected struct Settings with 41 elements"},
      {array_of(5), ""},
      {array_of(41), ""},
      {array_of(42), "invalid length 42, expected fewer elements in array"},
      {array_of(7, 5, "null"), "invalid type: null, expected u32"},
      {array_of(42, 3, "5"), "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().message;
    } else {
      // An unexpected success has to end the test here, because there would be no error to compare
      // below.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      // Decoding works on a node, not on text, so its errors carry no position.
      EXPECT_FALSE(read.error().position.has_value());
    }
  }
}

TEST(SettingsRecordTest, RunnersKeyDecidesTheRunnerList) {
  // An empty list is a value of its own and stays empty; the default runners come in when the key
  // is absent.
  auto empty = read_text(object_with(R"("runners":[])"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->runners.empty());

  auto given = read_text(object_with(R"("runners":[["rb","x.rb","ruby {file}"]])"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->runners, (std::vector<Runner>{{"rb", "x.rb", "ruby {file}"}}));

  // One snippet is an object with its keys reversed and one is an array, so the first is matched
  // by name and the second by position: "a" becomes the trigger and "b" the expansion.
  auto snippets =
      read_text(object_with(R"("snippets":[{"expansion":"E","trigger":"T"},["a","b"]])"));
  ASSERT_TRUE(snippets);
  EXPECT_EQ(snippets->snippets, (std::vector<Snippet>{{"T", "E"}, {"a", "b"}}));
}

TEST(SettingsRecordTest, TheLastOfARepeatedKeyCounts) {
  // The first value is a string, which would fail as a u32 if it were looked at. Success shows
  // that an overwritten duplicate is dropped before types are checked.
  auto read = read_text(object_with(R"("ui_scale":"x","ui_scale":150)"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->ui_scale, 150u);
}

// The values are ones a writer or reader could damage: quotes, a newline, a control character,
// letters outside ASCII, a negative number, port 0 and a token with blanks at both ends that must
// not be trimmed.
Settings sample_settings() {
  Settings s = settings_default();
  s.font_family = "Fira \"Sans\"";
  s.terminal_letter_spacing = -7;
  s.etapi_enabled = true;
  s.etapi_port = 0;
  s.etapi_token = "  spaced token  ";
  s.snippets = {{";d", "date\n"}, {"ü", "\x01"}};
  s.runners = {make_runner("zig", "main.zig", "zig run {file}")};
  s.sign_location = "Zürich";
  return s;
}

TEST(SettingsRecordTest, ReplyFormHasTheFieldsInOrderAndReadsBack) {
  const Settings s = sample_settings();
  json::OrderedValue reply = settings_to_json(s);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 41u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Field indexes count from 1 while the vector counts from 0, so keys[0], font_family, has
    // index 1 and the last key has index 41.
    EXPECT_EQ(settings_field_index(keys[i]), i + 1) << keys[i];
  }
  EXPECT_EQ(reply["etapi_token"], "  spaced token  ");
  EXPECT_EQ(reply["snippets"][0].dump(), R"({"trigger":";d","expansion":"date\n"})");
  EXPECT_EQ(reply["runners"][0].dump(),
            R"({"languages":"zig","file":"main.zig","command":"zig run {file}"})");
  // The text get_settings replies is the same form's compact bytes.
  EXPECT_EQ(settings_reply_text(s), json::write_compact(reply));

  // Object form and the array form (the values in field order) both give the record back.
  auto as_object = deserialize_settings(json::read_node(reply.dump()).value());
  ASSERT_TRUE(as_object);
  EXPECT_EQ(*as_object, s);
  // The array form carries no names, so it gives the record back only if the writer's order is
  // also the order the reader assigns by.
  json::OrderedValue values = json::OrderedValue::array();
  for (auto it = reply.begin(); it != reply.end(); ++it) values.push_back(it.value());
  auto as_array = deserialize_settings(json::read_node(values.dump()).value());
  ASSERT_TRUE(as_array);
  EXPECT_EQ(*as_array, s);
}

// Lookup is by exact name: a capital letter misses, and etapi_token_ref does not match although it
// begins with the known name etapi_token. A field of another struct, such as trigger for a runner,
// is unknown too.
TEST(SettingsRecordTest, FieldIndexIsExact) {
  EXPECT_EQ(settings_field_index("font_family"), 1u);
  EXPECT_EQ(settings_field_index("sign_location"), 41u);
  EXPECT_EQ(settings_field_index("Font_family"), std::nullopt);
  EXPECT_EQ(settings_field_index("etapi_token_ref"), std::nullopt);
  EXPECT_EQ(runner_field_index("command"), 3u);
  EXPECT_EQ(runner_field_index("trigger"), std::nullopt);
}

TEST(SettingsRecordTest, FileFormSortsKeysAtEveryLevel) {
  json::Value file = settings_file_value(sample_settings());
  EXPECT_EQ(file.size(), 41u);
  // Unlike the reply form, which starts with font_family, this form is in key order, so
  // accent_color comes first and, inside a snippet, expansion stands before trigger.
  EXPECT_EQ(file.begin().key(), "accent_color");
  EXPECT_EQ(file["snippets"][0].dump(), R"({"expansion":"date\n","trigger":";d"})");
  EXPECT_EQ(file["runners"][0].dump(),
            R"({"command":"zig run {file}","file":"main.zig","languages":"zig"})");
  EXPECT_EQ(file["terminal_letter_spacing"], -7);
}

}  // namespace
}  // namespace torvane
