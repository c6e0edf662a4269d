/*
 * Checks how read_record fills a struct from a Node by its RecordFields list, and the exact error
 * text when it cannot. Nodes come from two sources: parse reads a text and gives nodes with
 * positions, while node_from_value converts a generic value and gives nodes without them. The
 * source also decides the order in which members are visited and the message for surplus array
 * elements, so several inputs are tried both ways. Most tests are tables of an input and its
 * expected text, with sample_error or placed_text turning the outcome into a string.
 */
#include "util/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::json {
namespace {

// Two required fields and one that may be left off, in object and array form.
struct Sample {
  std::string name;
  std::uint32_t size = 0;
  // Not empty by default, so that a field left off can be told from one that was read as an empty
  // list.
  std::vector<std::string> tags{"default"};
};

// The order of the fields is also the order of the elements in array form: ["b",4] gives name "b"
// and size 4. Tests that need another policy change a copy, since this one list is shared.
const RecordFields<Sample>& sample_fields() {
  static const RecordFields<Sample> record_fields{
      .name = "Sample",
      .fields = {field("name", &Sample::name, Presence::Required),
                 field("size", &Sample::size, Presence::Required), field("tags", &Sample::tags)},
      .array_form = ArrayForm::Accepted,
  };
  return record_fields;
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failed read the caller gets an empty Node, so the test goes on without
// touching a missing result.
Node parse(std::string_view text) {
  auto node = read_node(text);
  EXPECT_TRUE(node.has_value()) << text << ": " << node.error().placed_text();
  return node ? *node : Node{};
}

// Success becomes the text "ok", so a case that is accepted by mistake shows up as an ordinary
// mismatch of strings.
std::string sample_error(const Node& node) {
  auto sample = read_record(node, sample_fields());
  return sample ? std::string("ok") : sample.error().placed_text();
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // The members stand in another order than the fields, and the unknown key "other" is passed over
  // together with its nested value.
  auto object =
      read_record(parse(R"({"other":[{"x":1}],"size":3,"name":"a","tags":["t"]})"), sample_fields());
  ASSERT_TRUE(object.has_value()) << object.error().placed_text();
  EXPECT_EQ(object->name, "a");
  EXPECT_EQ(object->size, 3u);
  EXPECT_EQ(object->tags, std::vector<std::string>{"t"});

  // Left-off fields keep the record's defaults in both forms.
  for (const char* text : {R"({"name":"b","size":4})", R"(["b",4])"}) {
    SCOPED_TRACE(text);
    auto sample = read_record(parse(text), sample_fields());
    ASSERT_TRUE(sample.has_value()) << sample.error().placed_text();
    EXPECT_EQ(sample->name, "b");
    EXPECT_EQ(sample->size, 4u);
    EXPECT_EQ(sample->tags, std::vector<std::string>{"default"});
  }
}

TEST(JsonRecord, FaultsFromTextCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Where a fault is placed depends on its kind. A wrong scalar is placed at its end: the null in
  // {"name":null,"size":1} ends at column 12. A wrong list or map is placed at its start, counted
  // as the bytes before it: [] in the same spot gives column 8. A missing field is placed at the
  // end of the object, a repeated one at the end of the second key, and a surplus element at its
  // first byte. The length message names all 3 fields, although 2 elements are enough.
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a"})", "missing field `size` at line 1 column 12"},
      {"{\n  \"Name\": \"a\",\n  \"size\": 1\n}", "missing field `name` at line 4 column 1"},
      {R"({"size":1, "name":"a", "size":2})", "duplicate field `size` at line 1 column 29"},
      {R"({"name":null,"size":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[],"size":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","size":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"name":"a","size":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"name":"a","size":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
      {R"({"name":"a","size":"x"})",
       "invalid type: string \"x\", expected u32 at line 1 column 22"},
      {R"({"name":"a","size":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"name":"a","size":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      // A fault inside a member wins over a missing field.
      {R"({"size":true})", "invalid type: boolean `true`, expected u32 at line 1 column 12"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
      {R"(["a",null])", "invalid type: null, expected u32 at line 1 column 9"},
      {R"(["a",1,["t"],"extra"])", "trailing characters at line 1 column 14"},
      {"[\"a\",1,[],\n  2]", "trailing characters at line 2 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sample_error(parse(c.text)), c.error);
  }
}

TEST(JsonRecord, FaultsFromAValueHaveNoPosition) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Surplus elements are reported here by the length of the whole array, where a node read from
  // text gives "trailing characters".
  const Case cases[] = {
      {"{}", "missing field `name`"},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"(["a",1,[],"x"])", "invalid length 4, expected fewer elements in array"},
      // A value visits its members in byte order, so "name" is read before "size".
      {R"({"size":-1,"name":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(sample_error(node_from_value(Value::parse(c.json))), c.error);
  }
  // The same text read directly meets "size" first.
  EXPECT_EQ(sample_error(parse(R"({"size":-1,"name":5})")),
            "invalid value: integer `-1`, expected u32 at line 1 column 10");
}

TEST(JsonRecord, SurplusMessageCanBeForced) {
  // Copies, so that the shared list keeps its default for the other tests.
  RecordFields<Sample> trailing = sample_fields();
  trailing.surplus = Surplus::TrailingCharacters;
  RecordFields<Sample> length = sample_fields();
  length.surplus = Surplus::InvalidLength;
  const char* text = R"(["a",1,[],"x"])";

  auto from_value = read_record(node_from_value(Value::parse(text)), trailing);
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().placed_text(), "trailing characters");

  // The forced length message is placed at the end of the array, column 14, and not at the surplus
  // element, which begins at column 11.
  auto from_text = read_record(parse(text), length);
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().placed_text(),
            "invalid length 4, expected fewer elements in array at line 1 column 14");
}

TEST(JsonRecord, ArrayFormCanBeRefusedAndItsMinimumSet) {
  RecordFields<Sample> no_array = sample_fields();
  no_array.array_form = ArrayForm::Refused;
  // The leading space moves the start of the array to column 1, which shows that the start and not
  // the end is reported.
  auto refused = read_record(parse(" [\"a\",1]"), no_array);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().placed_text(),
            "invalid type: sequence, expected struct Sample at line 1 column 1");

  RecordFields<Sample> one = sample_fields();
  // With the default minimum ["a"] is refused as too short, because size is required. A minimum of
  // 1 accepts it, and size keeps its default of 0 in spite of Presence::Required.
  one.min_elements = 1;
  auto short_array = read_record(parse(R"(["a"])"), one);
  ASSERT_TRUE(short_array.has_value()) << short_array.error().placed_text();
  EXPECT_EQ(short_array->size, 0u);
}

TEST(JsonRecord, UnknownKeysCanBeCollected) {
  Value extras = Value::array();  // replaced by an object
  // The unknown key "b" may be repeated and its last value is kept, whereas a repeated known field
  // is a fault. The known keys name and size are not collected.
  auto sample = read_record(parse(R"({"z":1,"name":"a","b":[true],"size":2,"b":false})"),
                            sample_fields(), &extras);
  ASSERT_TRUE(sample.has_value()) << sample.error().placed_text();
  EXPECT_EQ(extras, Value::parse(R"({"b":false,"z":1})"));
}

// A record nested in another through its Decoder, with the generic readers as members.
struct Pair {
  std::string left;
  std::int32_t right = 0;
};

enum class Level { Low, High };

struct Outer {
  std::vector<Pair> pairs;
  std::optional<Value> trust;
  std::map<std::string, std::string> images;
  Level level = Level::Low;
  double ratio = 0.0;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. It also has to come before
// outer_fields, whose vector of Pair needs it.
template <>
struct Decoder<Pair> {
  static Read<Pair> read(const Node& node) {
    static const RecordFields<Pair> record_fields{
        .name = "Pair",
        .fields = {field("left", &Pair::left, Presence::Required),
                   field("right", &Pair::right, Presence::Required)},
        .array_form = ArrayForm::Accepted,
    };
    return read_record(node, record_fields);
  }
};

namespace {

// A node that is not a string returns the error of read_string unchanged, as an invalid type. A
// string that is neither word is an invalid value, placed like other scalars: "mid" in
// {"level":"mid"} ends at column 14.
Read<Level> read_level(const Node& node) {
  auto text = read_string(node);
  if (!text) return std::unexpected(text.error());
  if (*text == "low") return Level::Low;
  if (*text == "high") return Level::High;
  return std::unexpected(invalid_value(node, "`low` or `high`"));
}

const RecordFields<Outer>& outer_fields() {
  static const RecordFields<Outer> record_fields{
      .name = "Outer",
      .fields = {field("pairs", &Outer::pairs), field("trust", &Outer::trust),
                 field("images", &Outer::images), field("level", &Outer::level, read_level),
                 field("ratio", &Outer::ratio)},
  };
  return record_fields;
}

TEST(JsonRecord, NestedRecordsAndGenericReaders) {
  // Both forms of Pair may be mixed in one list. In the map the repeated key "b" is no fault and
  // its last value "3" stays, and the integer 2 is accepted for a double.
  auto outer = read_record(parse(R"({"pairs":[{"left":"x","right":-3},["y",4]],"trust":{"k":[1]},
                "images":{"b":"2","a":"1","b":"3"},"level":"high","ratio":2})"),
                           outer_fields());
  ASSERT_TRUE(outer.has_value()) << outer.error().placed_text();
  ASSERT_EQ(outer->pairs.size(), 2u);
  EXPECT_EQ(outer->pairs[0].left, "x");
  EXPECT_EQ(outer->pairs[0].right, -3);
  EXPECT_EQ(outer->pairs[1].left, "y");
  EXPECT_EQ(outer->trust, Value::parse(R"({"k":[1]})"));
  EXPECT_EQ(outer->images, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(outer->level, Level::High);
  EXPECT_EQ(outer->ratio, 2.0);

  // Null gives an empty optional, not an optional that holds a null Value.
  auto null_trust = read_record(parse(R"({"trust":null})"), outer_fields());
  ASSERT_TRUE(null_trust.has_value());
  EXPECT_FALSE(null_trust->trust.has_value());

  struct Case {
    std::string text;
    std::string error;
  };
  // Faults inside a nested record keep their place in the whole text: the missing right is
  // reported at column 22, where the inner object closes, not where the outer one does.
  const Case cases[] = {
      {R"({"pairs":[{"left":"x"}]})", "missing field `right` at line 1 column 22"},
      {R"({"pairs":[["x"]]})",
       "invalid length 1, expected struct Pair with 2 elements at line 1 column 15"},
      {R"({"pairs":[7]})", "invalid type: integer `7`, expected struct Pair at line 1 column 11"},
      {R"({"pairs":[["x",2147483648]]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {R"({"images":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"images":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"level":"mid"})",
       "invalid value: string \"mid\", expected `low` or `high` at line 1 column 14"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = read_record(parse(c.text), outer_fields());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().placed_text(), c.error);
  }
}

TEST(JsonRecord, FoundTexts) {
  struct Case {
    std::string json;
    std::string found;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e20", "floating point `1e20`"},
      {"0.0001", "floating point `0.0001`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n\t\r\u0000\u0001\u007f\u0085é")",
       R"(string "a\"b\\c\n\t\r\0\u{1}\u{7f}\u{85}é")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(unexpected_text(parse(c.json)), c.found);
  }
}

TEST(JsonRecord, PrimitiveReadersCheckRanges) {
  using Reader = std::function<std::optional<Error>(const Node&)>;
  // The readers return different types, so each is wrapped to give only its error, or nothing on
  // success. That lets one table hold them all, but the value read is dropped.
  auto with = [](auto read) -> Reader {
    return [read](const Node& node) -> std::optional<Error> {
      auto value = read(node);
      if (value) return std::nullopt;
      return value.error();
    };
  };
  struct Case {
    Reader read;
    std::string json;
    std::string error;  // empty: accepted
  };
  // Each limit is tried with the last value that fits or the first that does not. An integer out
  // of range is an invalid value, but 18446744073709551616 is one past the largest u64 and is
  // already a float when it reaches read_u64, so it is an invalid type. So is 1e3 for an i32,
  // although it is a whole number.
  const Case cases[] = {
      {with(read_u8), "255", ""},
      {with(read_u8), "256", "invalid value: integer `256`, expected u8"},
      {with(read_u16), "0", ""},
      {with(read_u16), "65536", "invalid value: integer `65536`, expected u16"},
      {with(read_u32), "4294967295", ""},
      {with(read_u64), "18446744073709551615", ""},
      {with(read_u64), "-1", "invalid value: integer `-1`, expected u64"},
      {with(read_u64), "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with(read_i32), "-3", ""},
      {with(read_i32), "-2147483648", ""},
      {with(read_i32), "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {with(read_i32), "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {with(read_i32), "1e3", "invalid type: floating point `1000.0`, expected i32"},
      {with(read_i64), "-9223372036854775808", ""},
      {with(read_i64), "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(read_f64), "3", ""},
      {with(read_f64), "-3", ""},
      {with(read_f64), "null", "invalid type: null, expected f64"},
      {with(read_bool), "1", "invalid type: integer `1`, expected a boolean"},
      {with(read_string), "{}", "invalid type: map, expected a string"},
      {with(read_string), "\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto error = c.read(node_from_value(Value::parse(c.json)));
    EXPECT_EQ(error ? error->placed_text() : "", c.error);
  }
  // The table sees only whether a reader accepts, so the converted number is checked here.
  EXPECT_EQ(*read_f64(parse("-3")), -3.0);
}

}  // namespace
}  // namespace torvane::json
