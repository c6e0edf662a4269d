// The JSON writers. The compact writer is the canonical form: everything that is hashed or
// signed is written by it, so its bytes are fixed (no white space, members of generic objects in
// ascending UTF-8 byte order, records in their own order, one number layout). nlohmann's dump
// is not used: its float text differs and it recurses, overflowing the stack on deep values;
// these writers keep their own stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace torvane::json {

// No white space at all. Strings are written as their bytes, escaping only `"`, `\` and the
// characters below U+0020; numbers as described at append_json_number.
std::string write_compact(const Value& value);
std::string write_compact(const OrderedValue& value);

// Two spaces per level, "key": value, one member or element per line, "[]" and "{}" for empty
// containers, no line break at the end.
std::string write_pretty(const Value& value);
std::string write_pretty(const OrderedValue& value);

enum class Layout { Compact, Pretty };

// A text written piece by piece in the layout of write_compact or write_pretty, for a writer
// that walks containers of its own rather than copying them into a value; the writers above
// lay out their values through it. Each value in a container comes after `member` (in an
// object) or `element` (in an array); `close` ends the innermost open container.
class PieceWriter {
 public:
  PieceWriter(std::string& out, Layout layout) : out_(out), layout_(layout) {}
  void open_object() { open('{'); }
  void open_array() { open('['); }
  void member(std::string_view key);
  void element() { next_item(); }
  void close();  // "{}" or "[]" for a container that got nothing
  void string(std::string_view text);

 private:
  struct Level {
    bool object;
    bool filled;
  };
  void open(char bracket);
  void next_item();
  std::string& out_;
  Layout layout_;
  std::vector<Level> levels_;
};

// The compact text of the generic value a tree stands for (value_from_node), written from the
// tree itself: members in ascending byte order of their keys, the last of a repeated key.
void append_value_compact(std::string& out, const Node& node);

// The same texts of a value that holds a secret: each buffer the text outgrows is wiped before
// it goes. The caller wipes the text it gets.
std::string write_secret_pretty(const Value& value);
std::string write_secret_compact(const Value& value);

// The room the escaping writers ask for beyond six bytes for each byte of the text (their
// vector loop stores whole vectors): a string outgrown on the way lets go of its old buffer.
inline constexpr std::size_t kEscapeSlack = 32;

// `text` between quotes with the escapes of the compact writer.
void append_json_string(std::string& out, std::string_view text);
// The same, or null for none.
void append_json_string_or_null(std::string& out, std::optional<std::string_view> text);
// The escapes alone, for a string written in pieces.
void append_json_escaped(std::string& out, std::string_view text);

// The shortest digits that read back as `value`, laid out by the decimal exponent e of the
// first digit: a whole number with 0 <= e <= 15 as digits and ".0" (100.0), otherwise with
// 0 <= e <= 15 in plain decimal (12.34), with -5 <= e < 0 as "0." and zeros (0.00001), else in
// exponent form (1e+16, 1.5e-7). Zero is 0.0 or -0.0; NaN and infinities are null.
void append_json_number(std::string& out, double value);

enum class ExponentSign {
  Always,        // 1e+16: the canonical writer
  NegativeOnly,  // 1e16: the form the reader's error texts show numbers in
};
// The same layout as append_json_number with a choice of exponent sign; NaN and infinities
// give "NaN", "inf" and "-inf".
void append_double_text(std::string& out, double value, ExponentSign sign);

}  // namespace torvane::json
