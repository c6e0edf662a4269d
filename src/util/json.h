// The strict JSON reader. nlohmann's own parser skips a byte-order mark, silently keeps the
// last of two equal keys and has no depth limit, so every text from outside goes through this
// reader instead. It yields either a parse tree that keeps object members in text order with
// their positions (records refuse repeated keys and report where a fault is), or a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::json {

// The generic in-memory value; its objects are std::maps, so members iterate in ascending
// UTF-8 byte order of their keys.
using Value = nlohmann::json;
// Values whose members keep the order in which they were added (records as they are written).
using OrderedValue = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the reader accepts; one level deeper is refused.
inline constexpr std::size_t max_depth = 128;

// A place in the text. `line` counts from 1; `column` is the number of bytes of that line up
// to the place, so the place just after a line's first byte is column 1 and the start of a line
// is column 0.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct ReadError {
  std::string message;
  std::optional<Position> position;

  // "{message} at line {line} column {column}" when the position is known, else the message.
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

struct Member;

// One value of the parse tree. Numbers: `Unsigned` holds every integer from 0 to 2^64-1,
// `Integer` only negative ones that fit 64 bits; any other number is a `Float`.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  std::string string;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in the order written, repeated keys included

  // Positions exist only for nodes read from text. `start` is the place just before the
  // value's first byte, `end` the place just after its last byte.
  bool from_text = false;
  Position start;
  Position end;

  bool is_scalar() const { return kind != Kind::Array && kind != Kind::Object; }
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
  Node value;
};

// Reads exactly one JSON value; only space, tab, CR and LF may surround it.
std::expected<Node, ReadError> read_node(std::string_view text);

// The same reader yielding a generic value; of a repeated key the last value is kept.
std::expected<Value, ReadError> read_value(std::string_view text);

// A tree without positions (`from_text` false). Recursive: meant for values of ordinary depth.
Node node_from_value(const Value& value);
// Of a repeated key the last value is kept.
Value value_from_node(const Node& node);

}  // namespace torvane::json
