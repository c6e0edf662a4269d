/*
 * Checks how a record is turned into text from its field list: in declared order, with an empty
 * optional as null or left out, and with unknown keys kept. Point and Shape name their members in
 * lists built once. The Decoder, Encoder and Appender specializations hand a nested Point back to
 * its own list, so a Shape can hold Points in a vector or an optional. The tests then compare the
 * routes to text, which are building an OrderedValue and writing it, appending to a string, and
 * reading the text back to write it again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.h"
#include "util/json_write.h"

namespace torvane {
namespace {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Puts y before x, against both the struct and the key order, so a test can tell which order a
// writer followed. Point{1, -2} gives {"y":-2,"x":1} by this list and {"x":1,"y":-2} once sorted.
const json::RecordFields<Point>& point_fields() {
  static const json::RecordFields<Point> record_fields{
      .name = "Point",
      .fields = {json::field("y", &Point::y, json::Presence::Required),
                 json::field("x", &Point::x, json::Presence::Required)},
  };
  return record_fields;
}

// Every kind of member the writer knows, declared out of key order.
struct Shape {
  std::string name;
  bool closed = false;
  std::uint64_t id = 0;
  double scale = 1.0;
  std::optional<std::string> label;
  std::vector<Point> points;
  std::map<std::string, std::uint16_t> weights;
  std::optional<Point> anchor;
};

}  // namespace

// The specializations stand outside the unnamed namespace because they must be declared in a
// namespace that encloses json. They also come before shape_fields(), whose fields for points and
// anchor need them.
template <>
struct json::Decoder<Point> {
  static Read<Point> read(const Node& node) { return read_record(node, point_fields()); }
};
template <>
struct json::Encoder<Point> {
  static OrderedValue write(const Point& point) { return write_record(point, point_fields()); }
};
// Walks the same list as the Encoder but writes into the caller's string with no tree between, so
// the two must be kept in step.
template <>
struct json::Appender<Point> {
  static void append(std::string& out, const Point& point) { append_record(out, point, point_fields()); }
};

namespace {

const json::RecordFields<Shape>& shape_fields() {
  static const json::RecordFields<Shape> record_fields{
      .name = "Shape",
      .fields = {json::field("name", &Shape::name, json::Presence::Required), json::field("closed", &Shape::closed),
                 json::field("id", &Shape::id), json::field("scale", &Shape::scale),
                 json::field("label", &Shape::label), json::field("points", &Shape::points),
                 json::field("weights", &Shape::weights), json::field("anchor", &Shape::anchor)},
  };
  return record_fields;
}

TEST(WriteRecord, FieldsInDeclaredOrderNoneAsNull) {
  // The id is the largest 64-bit unsigned value. Passing through a signed integer or a double
  // would change its digits.
  Shape shape{"tri\"angle", true, 18446744073709551615u, 0.5, std::nullopt, {{1, -2}, {3, 4}}, {{"b", 2}, {"a", 1}},
              std::nullopt};
  EXPECT_EQ(json::write_compact(json::write_record(shape, shape_fields())),
            R"({"name":"tri\"angle","closed":true,"id":18446744073709551615,"scale":0.5,"label":null,)"
            R"("points":[{"y":-2,"x":1},{"y":4,"x":3}],"weights":{"a":1,"b":2},"anchor":null})");
  shape.label = "l";
  shape.anchor = Point{0, 7};
  // Turning the OrderedValue into a Value sorts the keys at every level, so the points change from
  // y, x to x, y as well.
  EXPECT_EQ(json::write_compact(json::Value(json::write_record(shape, shape_fields()))),
            R"({"anchor":{"x":0,"y":7},"closed":true,"id":18446744073709551615,"label":"l","name":"tri\"angle",)"
            R"("points":[{"x":1,"y":-2},{"x":3,"y":4}],"scale":0.5,"weights":{"a":1,"b":2}})");
}

TEST(WriteRecord, AMapsMembersGoInByteOrderOfTheirKeys) {
  struct Case {
    std::map<std::string, std::uint16_t> members;
    std::string written;
  };
  // Order is by unsigned byte: "B" (0x42) comes before "a" (0x61), "a b" before "ab" because a
  // space is 0x20, and the byte 0xC3 after "~" (0x7E). Digits get no special treatment, so k10
  // comes before k9. The 0xC3 0xA9 pair sits in an ordinary literal because a raw one would not
  // read the escapes.
  const Case cases[] = {
      {{}, R"({})"},
      {{{"", 0}}, R"({"":0})"},
      {{{"b", 2}, {"a", 1}, {"B", 3}, {"a b", 4}, {"ab", 5}, {"\xC3\xA9", 6}, {"~", 7}},
       R"({"B":3,"a":1,"a b":4,"ab":5,"b":2,"~":7,")" "\xC3\xA9" R"(":6})"},
      {{{"k10", 10}, {"k9", 9}, {"k1", 1}}, R"({"k1":1,"k10":10,"k9":9})"},
  };
  for (const auto& c : cases) {
    Shape shape;
    shape.weights = c.members;
    const json::OrderedValue written = json::write_record(shape, shape_fields());
    EXPECT_EQ(json::write_compact(written["weights"]), c.written);
    // The members are found by key as any object's are.
    for (const auto& [key, weight] : c.members) EXPECT_EQ(written["weights"].at(key), weight) << key;
  }
  // A large map keeps the order too.
  Shape large;
  std::string expected = "{";
  // The keys run from 100000 to 102999, all six digits long, so byte order equals counting order
  // and the expected text can be built in a plain loop.
  for (int i = 0; i < 3000; ++i) large.weights.emplace(std::to_string(100000 + i), static_cast<std::uint16_t>(i));
  for (int i = 0; i < 3000; ++i) expected += (i ? "," : "") + std::string("\"") + std::to_string(100000 + i) + "\":" + std::to_string(i);
  expected += "}";
  EXPECT_EQ(json::write_compact(json::write_record(large, shape_fields())["weights"]), expected);
}

TEST(WriteRecord, WhatIsWrittenReadsBack) {
  const Shape shape{"s", false, 3, 2.25, "x", {{5, 6}}, {{"k", 9}}, Point{1, 1}};
  auto node = json::read_node(json::write_compact(json::write_record(shape, shape_fields())));
  ASSERT_TRUE(node);
  auto read = json::read_record(*node, shape_fields());
  ASSERT_TRUE(read) << read.error().placed_text();
  // Shape has no equality of its own, so the two records are compared through the trees they
  // write.
  EXPECT_EQ(json::write_record(*read, shape_fields()), json::write_record(shape, shape_fields()));
}

TEST(AppendRecord, TheReadersFieldListAppendsTheSameBytes) {
  Shape shape{"tri\"angle", true, 18446744073709551615u, 0.5, std::nullopt, {{1, -2}, {3, 4}}, {{"b", 2}, {"a", 1}},
              std::nullopt};
  // The first pass has label and anchor empty. They are filled at its end, so the second pass
  // covers both with values.
  for (int pass = 0; pass < 2; ++pass) {
    // The bracket already in the string shows that appending keeps what was there before.
    std::string out = "[";
    json::append_record(out, shape, shape_fields());
    EXPECT_EQ(out, "[" + json::write_compact(json::write_record(shape, shape_fields())));
    shape.label = "l";
    shape.anchor = Point{0, 7};
  }
}

// A record that keeps the keys it does not know and leaves an absent note out.
struct Kept {
  std::string id;
  std::optional<std::string> note;
  std::map<std::string, json::Value> extras;
};

const json::RecordFields<Kept>& kept_fields() {
  static const json::RecordFields<Kept> record_fields{
      .name = "Kept",
      .fields = {json::field("id", &Kept::id, json::Presence::Required),
                 json::field("note", &Kept::note, json::Presence::Optional, json::WhenNone::Omitted)},
      .extras = &Kept::extras,
  };
  return record_fields;
}

TEST(AppendRecord, UnknownKeysAreKeptAndWrittenSortedAfterTheFields) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // In the first case the unknown mm keeps its null, while in the last a null note reads as none
  // and is left out. Unknown keys are sorted inside too: {"b":1,"a":2} comes back as
  // {"a":2,"b":1}.
  const Case cases[] = {
      {R"({"zz":[1,{"b":1,"a":2}],"id":"x","mm":null})", R"({"id":"x","mm":null,"zz":[1,{"a":2,"b":1}]})"},
      {R"({"note":"n","id":"x"})", R"({"id":"x","note":"n"})"},
      {R"({"note":null,"id":""})", R"({"id":""})"},
  };
  for (const Case& c : cases) {
    auto node = json::read_node(c.text);
    ASSERT_TRUE(node);
    auto read = json::read_record(*node, kept_fields());
    ASSERT_TRUE(read) << read.error().placed_text();
    EXPECT_EQ(json::record_text(*read, kept_fields()), c.written) << c.text;
  }
  // A caller that asks for the unknown keys itself gets them there instead.
  auto node = json::read_node(R"({"id":"x","q":1})");
  json::Value extras;
  // With the extra argument q goes into the caller's value, and the record's own map must stay
  // empty.
  auto read = json::read_record(*node, kept_fields(), &extras);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->extras.empty());
  EXPECT_EQ(extras, (json::Value{{"q", 1}}));
}

}  // namespace
}  // namespace torvane
