#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "util/json.h"
#include "util/json_write.h"

namespace torvane::json {
namespace {

struct Refusal {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonRead, RefusesMalformedTextWithMessageAndPosition) {
  const Refusal cases[] = {
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // a byte-order mark is not white space
      {"", "EOF while parsing a value", 1, 0},
      {"  \n  ", "EOF while parsing a value", 2, 2},
      {"\f1", "expected value", 1, 1},  // form feed is not JSON white space
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[,1]", "expected value", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {".5", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ea", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"[1] x", "trailing characters", 1, 5},
      {"1 2", "trailing characters", 1, 3},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"nil", "expected ident", 1, 2},
      {"True", "expected value", 1, 1},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\ud800", "EOF while parsing a string", 1, 7},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"a\x01b\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\xFF\"", "invalid unicode code point", 1, 3},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},  // an encoded surrogate
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"[1,\n  2,\n  x]", "expected value", 3, 3},
      {"{\n\"a\": tru\n}", "expected ident", 3, 0},  // the LF that broke the word was consumed
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = read_node(c.text);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message, c.message);
    EXPECT_EQ(node.error().position, (Position{c.line, c.column}));
    EXPECT_FALSE(read_value(c.text).has_value());
  }
}

TEST(JsonRead, ErrorTextAddsThePositionWhenKnown) {
  EXPECT_EQ(read_node("[1,]").error().placed_text(), "trailing comma at line 1 column 4");
  EXPECT_EQ(read_node("").error().placed_text(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(Error::text("missing field `title`").placed_text(), "missing field `title`");
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonRead, NestingDepthIsLimitedTo128) {
  EXPECT_TRUE(read_node(nested(128, "[", "", "]")).has_value());
  EXPECT_TRUE(read_value(nested(128, "{\"a\":", "1", "}")).has_value());

  auto arrays = read_node(nested(129, "[", "", "]"));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().placed_text(), "recursion limit exceeded at line 1 column 129");

  // The 129th level opens at byte 5 * 128 + 1.
  auto objects = read_node(nested(129, "{\"a\":", "1", "}"));
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().placed_text(), "recursion limit exceeded at line 1 column 641");

  // Closed levels give their depth back.
  EXPECT_TRUE(read_node("[" + nested(127, "[", "", "]") + "," + nested(127, "[", "", "]") + "]"));
}

TEST(JsonRead, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Kind kind;
    std::uint64_t unsigned_integer = 0;
    std::int64_t integer = 0;
    double number = 0.0;
  };
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"0", Kind::Unsigned, 0},
      {"-0", Kind::Unsigned, 0},  // the integer zero: written back as 0
      {"42", Kind::Unsigned, 42},
      {"-1", Kind::Integer, 0, -1},
      {"18446744073709551615", Kind::Unsigned, u64_max},
      {"-9223372036854775808", Kind::Integer, 0, i64_min},
      {"18446744073709551616", Kind::Float, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", Kind::Float, 0, 0, -9223372036854775809.0},
      {"1E2", Kind::Float, 0, 0, 100.0},
      {"1.0", Kind::Float, 0, 0, 1.0},
      {"2.5e-5", Kind::Float, 0, 0, 2.5e-5},
      {"1e+2", Kind::Float, 0, 0, 100.0},
      {"5e-324", Kind::Float, 0, 0, 5e-324},
      {"1.7976931348623157e308", Kind::Float, 0, 0, 1.7976931348623157e308},
      // Correct rounding: this literal lies just above the midpoint between two doubles.
      {"9007199254740993.0000000001", Kind::Float, 0, 0, 9007199254740994.0},
      // Integers are summed as they are scanned up to 19 digits and read again from 20 on.
      {"9999999999999999999", Kind::Unsigned, 9999999999999999999u},
      {"10000000000000000000", Kind::Unsigned, 10000000000000000000u},
      {"-9223372036854775807", Kind::Integer, 0, -9223372036854775807},
      {"99999999999999999999", Kind::Float, 0, 0, 99999999999999999999.0},
      {"-10000000000000000000", Kind::Float, 0, 0, -10000000000000000000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = read_node(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().placed_text();
    EXPECT_EQ(node->kind, c.kind);
    EXPECT_EQ(node->unsigned_integer, c.unsigned_integer);
    EXPECT_EQ(node->integer, c.integer);
    EXPECT_EQ(node->number, c.number);
  }
}

TEST(JsonRead, UnderflowGivesZeroWithItsSign) {
  for (const char* text : {"1e-400", "-1e-400", "-0.0", "0e0", "0e999999999999", "-0e-7"}) {
    SCOPED_TRACE(text);
    auto node = read_node(text);
    ASSERT_TRUE(node.has_value()) << node.error().placed_text();
    EXPECT_EQ(node->kind, Kind::Float);
    EXPECT_EQ(node->number, 0.0);
    EXPECT_EQ(std::signbit(node->number), text[0] == '-');
  }
}

TEST(JsonRead, StringEscapesDecode) {
  auto node = read_node(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00 raw é")");
  ASSERT_TRUE(node.has_value()) << node.error().placed_text();
  EXPECT_EQ(node->kind, Kind::String);
  EXPECT_EQ(node->string, "\"\\/\b\f\n\r\t\u00e9\u20ac\U0001F600 raw \u00e9");
  auto nul = read_node(R"("a\u0000b")");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->string, std::string("a\0b", 3));
}

TEST(JsonRead, ObjectsKeepRepeatedKeysInOrderWithPositions) {
  auto node = read_node(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(node.has_value());
  ASSERT_EQ(node->kind, Kind::Object);
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].key, "a");
  EXPECT_EQ(node->members[1].key, "b");
  EXPECT_EQ(node->members[2].key, "a");
  EXPECT_EQ(node->members[0].key_end, (Position{1, 4}));
  EXPECT_EQ(node->members[2].key_end, (Position{1, 16}));
  EXPECT_EQ(node->members[2].value.unsigned_integer, 3u);

  auto value = read_value(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, Value::parse(R"({"a":3,"b":2})"));
}

TEST(JsonRead, NodesCarryStartAndEndAcrossLines) {
  auto node = read_node("[\n  true,\n  {\"k\": \"v\"}\r\n]  ");
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->from_text);
  EXPECT_EQ(node->start, (Position{1, 0}));
  EXPECT_EQ(node->end, (Position{4, 1}));
  ASSERT_EQ(node->items.size(), 2u);
  EXPECT_EQ(node->items[0].start, (Position{2, 2}));
  EXPECT_EQ(node->items[0].end, (Position{2, 6}));
  EXPECT_EQ(node->items[1].start, (Position{3, 2}));
  EXPECT_EQ(node->items[1].end, (Position{3, 12}));
  EXPECT_EQ(node->items[1].members[0].value.end, (Position{3, 11}));
}

TEST(JsonRead, ValueAndNodeConvertBothWays) {
  Value value = Value::parse(R"({"z":[1,-2,1.5,"x",null,true,{}],"a":{"b":[]}})");
  Node node = node_from_value(value);
  EXPECT_FALSE(node.from_text);
  ASSERT_EQ(node.kind, Kind::Object);
  EXPECT_EQ(node.members[0].key, "a");  // generic objects iterate in byte order
  const Node& list = node.members[1].value;
  EXPECT_EQ(list.items[0].kind, Kind::Unsigned);
  EXPECT_EQ(list.items[1].kind, Kind::Integer);
  EXPECT_EQ(list.items[2].kind, Kind::Float);
  EXPECT_EQ(value_from_node(node), value);

  // A non-negative signed value becomes Unsigned, so each integer has one kind.
  EXPECT_EQ(node_from_value(Value(std::int64_t{7})).kind, Kind::Unsigned);

  auto read = read_node(R"({"z":[1,-2,1.5,"x",null,true,{}],"a":{"b":[]}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(value_from_node(*read), value);
}

// Mutated texts: whatever the reader accepts writes back to a text that reads as the same value
// and is its own canonical form; whatever it refuses is refused with a place inside the text.
TEST(JsonRead, MutatedTextsKeepTheReaderInvariants) {
  const std::string seeds[] = {
      R"({"a":[1,-2,3.5e10,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true},"e":""})",
      "[\n  0.000012345,\r\n  18446744073709551616, -0, 1E-7, \"\\n\\\"\"\n]",
      R"([[[[{"k":[false]}]]]])",
  };
  const char alphabet[] = "{}[]:,\"\\u0123456789abcdefnultrEe.+- \n\t\x01\xC3\xA9\xFF";
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    SCOPED_TRACE(text);
    auto value = read_value(text);
    if (value) {
      std::string written = write_compact(*value);
      auto again = read_value(written);
      ASSERT_TRUE(again.has_value()) << written;
      EXPECT_EQ(*again, *value);
      EXPECT_EQ(write_compact(*again), written);
    } else {
      ASSERT_TRUE(value.error().position.has_value());
      std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      EXPECT_GE(value.error().position->line, 1u);
      EXPECT_LE(value.error().position->line, lines);
      EXPECT_LE(value.error().position->column, text.size());
    }
  }
}

// A number is refused as out of range exactly when it is too large for a double, just after its
// last byte, by both forms of the reader.
TEST(JsonRead, NumbersNearTheLargestDoubleAreJudgedByValue) {
  struct Case {
    std::string text;
    std::optional<double> value;  // none: refused
    std::size_t column = 0;
  };
  const Case cases[] = {
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},  // rounds down to it
      {"1.7976931348623159e308", std::nullopt, 22},
      {"17976931348623157e292", std::numeric_limits<double>::max()},
      {"0.00001e313", 1e308},
      {"0.1e309", 1e308},
      {"1000e306", std::nullopt, 8},
      {"1e99999999999999999999", std::nullopt, 22},
      {"0.000e999999999999", 0.0},
      {"[1.5e308, 2e308]", std::nullopt, 15},
      {"1" + std::string(308, '0'), 1e308},
      {"1" + std::string(309, '0'), std::nullopt, 310},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = read_node(c.text);
    auto value = read_value(c.text);
    if (!c.value) {
      ASSERT_FALSE(node.has_value());
      EXPECT_EQ(node.error(), Error::at("number out of range", Position{1, c.column}));
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), node.error());
      continue;
    }
    ASSERT_TRUE(node.has_value()) << node.error().placed_text();
    EXPECT_EQ(node->number, *c.value);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->get<double>(), *c.value);
  }
}

// read_value builds its value from the text with no tree in between; it gives what the tree
// converts to, and refuses what the tree refuses, with the same message at the same place.
// The shape of a tree: kinds, scalars, keys in their stored order, and which nodes carry places.
std::string shape(const Node& node) {
  std::string out = std::to_string(static_cast<int>(node.kind)) + (node.from_text ? "@" : "");
  switch (node.kind) {
    case Kind::Array:
      out += '[';
      for (const Node& item : node.items) out += shape(item) + ',';
      return out + ']';
    case Kind::Object:
      out += '{';
      for (const Member& member : node.members) out += std::string(member.key) + ':' + shape(member.value) + ',';
      return out + '}';
    default:
      return out + write_compact(value_from_node(node));
  }
}

// Of a text, the generic value, the tree and what is made of the tree as a generic value
// (its parsed form, its compact text, a part of it shared) agree.
TEST(JsonRead, TheGenericValueAgreesWithTheTree) {
  const std::string texts[] = {
      R"({"a":[1,2],"a":{"b":1}})",  // of a repeated key the last value replaces a list
      R"({"a":{"x":[1]},"b":2,"a":"s"})",
      R"({"kéy\u00e9":"välue \"q\"","k2":"x","k3":{"k4":"\ud83d\ude00"}})",
      R"([{"id":1,"tags":["a","b"],"pos":{"line":3}},{},[],"",-0,1.5e-7])",
      R"([[1,[2,[3,4,5,6,7,8,9]]],[[10],[]],11])",  // lists within lists, each read aside
      "{\"a\":1,\n \"a\":[1,\n x]}",  // refused inside the repeated key's value
      R"({"a":"b","a")",
      R"({"a":[1,2,{"b":"c\u12G4"}]})",
      R"([{"a":1},{"a":1,}])",
      "{\"\xFF\":1}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto node = read_node(text);
    auto value = read_value(text);
    ASSERT_EQ(node.has_value(), value.has_value());
    if (node) {
      EXPECT_EQ(*value, value_from_node(*node));
      EXPECT_EQ(shape(as_parsed_value(*node)), shape(node_from_value(*value)));
      std::string text_of_tree = "prefix";
      append_value_compact(text_of_tree, *node);
      EXPECT_EQ(text_of_tree, "prefix" + write_compact(*value));
      if (node->kind == Kind::Array && !node->items.empty()) {
        // The shared part outlives its root.
        Node last;
        {
          const Node root = *std::move(node);
          last = share_part(root, root.items.back());
        }
        EXPECT_EQ(value_from_node(last), value->back());
      }
    } else {
      EXPECT_EQ(value.error(), node.error());
    }
  }
}

// The blocks of a large tree are kept for later trees once it is gone; a tree still held keeps
// its own, whatever is read and dropped meanwhile.
TEST(JsonRead, LargeTreesStayIntactWhileOthersComeAndGo) {
  auto list_of = [](char letter, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += std::string(i > 0 ? "," : "") + '"' + std::string(40, letter) + '"';
    return text + "]";
  };
  auto held = read_node(list_of('a', 60000));
  ASSERT_TRUE(held.has_value());
  for (char letter : {'b', 'c', 'd'}) {
    auto passing = read_node(list_of(letter, 60000));
    ASSERT_TRUE(passing.has_value());
    EXPECT_EQ(passing->items[59999].string, std::string(40, letter));
    auto passing_value = read_value(list_of(letter, 30000));
    ASSERT_TRUE(passing_value.has_value());
    EXPECT_EQ((*passing_value)[29999], std::string(40, letter));
  }
  ASSERT_EQ(held->items.size(), 60000u);
  for (const Node& item : held->items) ASSERT_EQ(item.string, std::string(40, 'a'));
}

}  // namespace
}  // namespace torvane::json
