/*
 * Checks the exact text that record_text, append_record and append_records write for structs
 * described by an OutFields list. Such a list ties each key to a member pointer, and a nested
 * record takes the list of its own type as a further argument, so point_fields serves both inside
 * shape_fields and directly for a list of points. Whole strings are compared, so a change in key
 * order, spacing, escapes or number form makes a test fail.
 */
#include "util/json_append.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_write.h"

namespace torvane {
namespace {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Lists y before x, against the order in the struct, so the output shows which order counts: the
// point {1, -2} is written as {"y":-2,"x":1}.
const json::OutFields<Point>& point_fields() {
  static const json::OutFields<Point> fields{
      .fields = {json::out_field("y", &Point::y), json::out_field("x", &Point::x)},
  };
  return fields;
}

// The cases fill this struct by position, so a member that is moved or inserted shifts their
// initializers.
struct Sample {
  std::string text;
  double number = 0.0;
  std::int64_t signed_number = 0;
  std::uint8_t small = 0;
  // An empty optional is written as null here, while left_out, listed with WhenNone::Omitted,
  // loses its key as well.
  std::optional<std::string> kept;
  std::optional<std::int32_t> left_out;
};

const json::OutFields<Sample>& sample_fields() {
  static const json::OutFields<Sample> fields{
      .fields = {json::out_field("text", &Sample::text), json::out_field("number", &Sample::number),
                 json::out_field("signed", &Sample::signed_number), json::out_field("small", &Sample::small),
                 json::out_field("kept", &Sample::kept),
                 json::out_field("left_out", &Sample::left_out, json::WhenNone::Omitted)},
  };
  return fields;
}

// The escapes and number layout are the compact writer's: only `"`, `\` and bytes below 0x20
// are escaped, other bytes pass as they are.
TEST(AppendRecord, EscapesAndNumberForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The magnitude of this value does not fit in int64_t, so a writer that negated it before
  // printing its digits would overflow.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Sample sample;
    std::string_view text;
  };
  // The first expected text is in three pieces because a raw literal does not decode escapes: the
  // bytes 0x7f, 0xc3 and 0xa9 need an ordinary literal between two raw ones. The 255 shows that a
  // uint8_t is written as a number and not as a character.
  const Case cases[] = {
      {{"a\"b\\c/\x01\x1f\n\t\x7f\xc3\xa9", 100.0, -1, 255, "k", 7},
       R"({"text":"a\"b\\c/\u0001\u001f\n\t)"
       "\x7f\xc3\xa9"
       R"(","number":100.0,"signed":-1,"small":255,"kept":"k","left_out":7})"},
      {{"", 1e16, lowest, 0, std::nullopt, std::nullopt},
       R"({"text":"","number":1e+16,"signed":-9223372036854775808,"small":0,"kept":null})"},
      {{"", 1.5e-7, 0, 0, std::nullopt, 0}, R"({"text":"","number":1.5e-7,"signed":0,"small":0,"kept":null,"left_out":0})"},
      {{"", 0.00001, 0, 0, std::nullopt, std::nullopt}, R"({"text":"","number":0.00001,"signed":0,"small":0,"kept":null})"},
      {{"", -0.0, 0, 0, std::nullopt, std::nullopt}, R"({"text":"","number":-0.0,"signed":0,"small":0,"kept":null})"},
      {{"", nan, 0, 0, std::nullopt, std::nullopt}, R"({"text":"","number":null,"signed":0,"small":0,"kept":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::record_text(c.sample, sample_fields()), c.text);
}

struct Shape {
  std::string name;
  std::uint64_t id = 0;
  std::vector<Point> points;
  std::optional<Point> anchor;
  std::map<std::string, std::uint16_t> weights;
  std::vector<std::string> tags;
  json::Value extra;
};

const json::OutFields<Shape>& shape_fields() {
  static const json::OutFields<Shape> fields{
      .fields = {json::out_field("name", &Shape::name), json::out_field("id", &Shape::id),
                 json::out_field("points", &Shape::points, point_fields()),
                 json::out_field("anchor", &Shape::anchor, point_fields()), json::out_field("weights", &Shape::weights),
                 json::out_field("tags", &Shape::tags), json::out_field("extra", &Shape::extra)},
  };
  return fields;
}

// Nested records keep their own declared order; maps and generic objects go in ascending key
// order; the record is added after what the string already holds.
TEST(AppendRecord, NestedRecordsAfterWhatIsThere) {
  const Shape shape{"s", 18446744073709551615u, {{1, -2}, {3, 4}}, std::nullopt, {{"b", 2}, {"a", 1}},
                    {"x", ""}, json::Value{{"z", 1}, {"a", {true, nullptr}}}};
  // An unfinished list on purpose: append_record adds no comma and no closing bracket of its own,
  // so the result still lacks its final "]".
  std::string out = "[1,";
  json::append_record(out, shape, shape_fields());
  EXPECT_EQ(out, R"([1,{"name":"s","id":18446744073709551615,"points":[{"y":-2,"x":1},{"y":4,"x":3}],)"
                 R"("anchor":null,"weights":{"a":1,"b":2},"tags":["x",""],"extra":{"a":[true,null],"z":1}})");
  std::string list;
  json::append_records(list, std::vector<Point>{{0, 7}, {8, 9}}, point_fields());
  EXPECT_EQ(list, R"([{"y":7,"x":0},{"y":9,"x":8}])");
  // Without this the empty list would be added after the two points.
  list.clear();
  json::append_records(list, std::vector<Point>{}, point_fields());
  EXPECT_EQ(list, "[]");
}

// A field list whose every field is left out still writes an object.
TEST(AppendRecord, EveryFieldLeftOutIsAnEmptyObject) {
  struct Only {
    std::optional<bool> flag;
    std::optional<std::string> name;
  };
  const json::OutFields<Only> fields{.fields = {json::out_field("flag", &Only::flag, json::WhenNone::Omitted),
                                                json::out_field("name", &Only::name, json::WhenNone::Omitted)}};
  EXPECT_EQ(json::record_text(Only{}, fields), "{}");
  EXPECT_EQ(json::record_text(Only{std::nullopt, "n"}, fields), R"({"name":"n"})");
  // An optional that holds false is not empty, so the field is written.
  EXPECT_EQ(json::record_text(Only{false, std::nullopt}, fields), R"({"flag":false})");
}

}  // namespace
}  // namespace torvane
