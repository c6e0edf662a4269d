/*
 * Checks the text written for JSON values, numbers and strings, comparing it byte for byte. The
 * table of vectors goes through canonical(), which parses a text and writes it compactly. The
 * other tests build trees or call the append functions directly. A Value writes its keys sorted
 * and an OrderedValue in the order they were added, so the choice of type decides the expected
 * text.
 */
#include "util/json_write.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace torvane::json {
namespace {

// A text that fails to parse is recorded as a failure and gives an empty string, so the remaining
// cases still run. The error is read only when the check fails, since the streamed message is not
// evaluated otherwise.
std::string canonical(std::string_view text) {
  auto value = read_value(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().placed_text();
  return value ? write_compact(*value) : std::string();
}

TEST(JsonWrite, CanonicalVectors) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Doubles are written in plain decimals from 1e-5 up to just under 1e16, and with an exponent
  // outside that range: 1e-6 stays as it is and 1e16 becomes 1e+16. A number with no fraction or
  // exponent stays an integer while it fits 64 bits, so 18446744073709551615 is exact and one more
  // turns into a double. For the same reason -0 is the integer 0, while -0.0 keeps its sign.
  const Case cases[] = {
      {"100.0", "100.0"},
      {"1E2", "100.0"},
      {"12.34", "12.34"},
      {"0.1234", "0.1234"},
      {"1e-5", "0.00001"},
      {"2.5e-5", "0.000025"},
      {"0.000012345", "0.000012345"},
      {"1e-6", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"-0.0", "-0.0"},
      {"0e0", "0.0"},
      {"-0", "0"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e+16"},
      {"1e21", "1e+21"},
      {"1.234e33", "1.234e+33"},
      // The double is ...456.75, exactly between the two 17-digit candidates.
      {"1234567890123456.7", "1234567890123456.8"},
      {"123456789012345680000", "1.2345678901234568e+20"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-12.5e-10", "-1.25e-9"},
      {R"({"b":1,"a":2,"é":3,"z":4,"A":5})", R"({"A":5,"a":2,"b":1,"z":4,"é":3})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[1,1.0]", "[1,1.0]"},
      {" [ true , false , null , { } , [ ] ] ", "[true,false,null,{},[]]"},
      {R"({"to":1,"from":{"z":[],"y":{}}})", R"({"from":{"y":{},"z":[]},"to":1})"},
      {R"("\u0000\u001f\u007f/\u2028é\"\\\b\f\n\r\t\/")",
       "\"\\u0000\\u001f\x7f/\xE2\x80\xA8\xC3\xA9\\\"\\\\\\b\\f\\n\\r\\t/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical(c.input), c.output);
  }
}

TEST(JsonWrite, OrderedValuesKeepTheirOrder) {
  OrderedValue record = OrderedValue::object();
  record["title"] = "T";
  record["threads"] = OrderedValue::array();
  record["images"] = OrderedValue::object();
  record["created_at"] = std::uint64_t{1700000000000};
  EXPECT_EQ(write_compact(record),
            R"({"title":"T","threads":[],"images":{},"created_at":1700000000000})");
}

TEST(JsonWrite, NumbersThatAreNotFiniteAreNull) {
  Value list = Value::array({std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(write_compact(list), "[null,null,null]");
  std::string text;
  // The lower-level function writes -inf, which is not JSON, so the null above is not its doing
  // and a caller that needs JSON must deal with such values first.
  append_double_text(text, -std::numeric_limits<double>::infinity(), ExponentSign::NegativeOnly);
  EXPECT_EQ(text, "-inf");
}

// Reading the text back gives the same double, and writing that again the same text.
TEST(JsonWrite, NumberTextRoundTrips) {
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  std::mt19937_64 bits(20240611);
  std::vector<double> values = {0.1,
                                1.0 / 3.0,
                                2.0 / 3.0 * 1e-5,
                                123456.789e10,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                9007199254740993.0};
  for (int i = 0; i < 2000; ++i) {
    // Random bits reach all sizes of exponent, which random decimals would not. Infinities and
    // NaNs are dropped, as JSON has no number for them.
    double d = std::bit_cast<double>(bits());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    std::string text;
    append_json_number(text, d);
    SCOPED_TRACE(text);
    auto node = read_node(text);
    ASSERT_TRUE(node.has_value()) << node.error().placed_text();
    ASSERT_EQ(node->kind, Kind::Float);  // never mistaken for an integer
    // Comparing bits is stricter than comparing doubles, since 0.0 and -0.0 are equal as numbers.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(node->number), std::bit_cast<std::uint64_t>(d));
    std::string again;
    append_json_number(again, node->number);
    EXPECT_EQ(again, text);
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  // The length 8 counts the bytes after the escapes are read: a, quote, backslash, 0x01, 0x1f,
  // 0x7f, backspace and space. Of the control bytes, 0x7f is the one written as it is.
  append_json_string(out, std::string("a\"\\\x01\x1f\x7f\b ", 8));
  EXPECT_EQ(out, "\"a\\\"\\\\\\u0001\\u001f\x7f\\b \"");
}

TEST(JsonWrite, EscapesFoundAtEveryPositionOfLongRuns) {
  // Plain runs are skipped a word at a time: each special byte must still be seen wherever it
  // falls, and bytes at or above 0x80 and 0x20 must never be taken for one.
  const std::vector<std::pair<char, std::string>> specials = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& [special, escaped] : specials) {
    // 24 bytes make three words of eight, so the special byte is tried at each offset of a first,
    // a middle and a last word.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'x');
      // The offsets 5 and 9 wrap round within the text and never land on the special byte: at 20
      // they give 1 and 5.
      text[(at + 5) % 24] = '\xff';
      text[(at + 9) % 24] = ' ';
      text[at] = special;
      // At the last position, 23, the second substr starts at 24, which equals the size and gives
      // an empty string.
      std::string expected = "\"" + text.substr(0, at) + escaped + text.substr(at + 1) + "\"";
      std::string out;
      append_json_string(out, text);
      EXPECT_EQ(out, expected) << at;
    }
  }
  std::string out;
  // 0xa2 and 0xdc are the quote and the backslash with the top bit set, and 0x21, 0x23, 0x5b and
  // 0x5d are their direct neighbours. A word test that is off by one or drops the top bit would
  // escape one of them.
  append_json_string(out, "\x80\x9f\xa0\xdc\xa2\x21\x23\x5b\x5d\x7f !");
  EXPECT_EQ(out, "\"\x80\x9f\xa0\xdc\xa2\x21\x23\x5b\x5d\x7f !\"");
}

TEST(JsonWrite, PrettyForm) {
  Value value = Value::parse(R"({"b":[1,{"c":null}],"a":{},"d":[],"e":"x\n","f":{"g":1.5}})");
  // Empty objects and arrays stay on one line, and no line break follows the last brace.
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": [],\n"
            "  \"e\": \"x\\n\",\n"
            "  \"f\": {\n"
            "    \"g\": 1.5\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value("s")), "\"s\"");

  OrderedValue ordered = OrderedValue::object();
  ordered["z"] = 1;
  ordered["a"] = OrderedValue::array({true});
  EXPECT_EQ(write_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": [\n    true\n  ]\n}");
}

TEST(JsonWrite, DeepValuesDoNotExhaustTheStack) {
  constexpr std::size_t depth = 100000;
  Value arrays = Value::array();
  Value objects = Value::object();
  // The values are built from the inside out, each moved into a new outer one, so building needs
  // no recursion and copies no subtree.
  for (std::size_t i = 1; i < depth; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(arrays));
    arrays = std::move(outer);
    Value wrapper = Value::object();
    wrapper["k"] = std::move(objects);
    objects = std::move(wrapper);
  }
  EXPECT_EQ(write_compact(arrays), std::string(depth, '[') + std::string(depth, ']'));

  std::string compact = write_compact(objects);
  // Each of the 99999 wrappers gives five bytes to open and one to close, and the innermost {}
  // gives two: 599996 in all.
  EXPECT_EQ(compact.size(), (depth - 1) * 5 + 2 + (depth - 1));
  EXPECT_EQ(compact.substr(0, 10), R"({"k":{"k":)");

  // The pretty form of such a value grows with the square of its depth (each line is
  // indented), so it is checked at a depth that still fits in memory; it shares the loop above.
  constexpr std::size_t pretty_depth = 5000;
  Value shallower = Value::array();
  for (std::size_t i = 1; i < pretty_depth; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(shallower));
    shallower = std::move(outer);
  }
  std::string pretty = write_pretty(shallower);
  EXPECT_EQ(pretty.substr(0, 6), "[\n  [\n");
  // For depth d the indents take 2(d-1)² bytes, the brackets 2d and the line breaks 2d-2, which
  // add up to 2d². Depth 2 gives 8 bytes, and 5000 gives 50 million.
  EXPECT_EQ(pretty.size(), 2 * pretty_depth * pretty_depth);  // brackets, line breaks, indents
}

}  // namespace
}  // namespace torvane::json
