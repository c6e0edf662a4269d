/*
 * Parses JSON text into a tree of nodes that keep their source positions, and converts between
 * such nodes and Value. The parse functions advance one shared index past what they accept; on a
 * fault they store a single error and return false, which their callers pass straight up to
 * parse_document. read_node hands out the tree as written, with repeated keys and their order
 * kept, while read_value goes on to move it into a Value. node_from_value goes the other way,
 * without positions.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "util/try.h"
#include "util/unicode.h"

namespace torvane::json {

std::string ReadError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// peek gives bytes as 0 to 255, so -1 cannot be mistaken for one; a plain char could not keep 0xFF
// and the end apart.
constexpr int end_of_input = -1;

// Recursive descent; the depth limit bounds the recursion. Error positions follow one rule
// taken over from the reference reader: a fault found while looking at a byte ("peek") is
// reported just after that byte, a fault found after consuming bytes just after them.
class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, ReadError> parse_document() {
    Node root;
    if (!parse_value(root)) return std::unexpected(std::move(error_));
    if (skip_white_space() != end_of_input) {
      fail_peek("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // The place after the first `index` bytes, computed from scratch (used for errors only: a
  // fault may sit on a line break, as a raw LF inside a string does).
  Position position_of_index(std::size_t index) const {
    std::string_view before = text_.substr(0, index);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t lines = std::count(before.begin(), before.begin() + line_start, '\n');
    return Position{1 + lines, index - line_start};
  }

  // The place at the current index for nodes: line breaks occur only in white space, where
  // they are counted as they are skipped.
  Position here() const { return Position{line_, index_ - line_start_}; }

  bool fail_at(std::size_t index, const char* message) {
    error_ = ReadError{message, position_of_index(index)};
    return false;
  }
  bool fail(const char* message) { return fail_at(index_, message); }
  bool fail_peek(const char* message) {
    // Capped at the text's size, so a fault at the end of input is placed at the end and not one
    // byte past it.
    return fail_at(std::min(text_.size(), index_ + 1), message);
  }

  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : end_of_input;
  }

  int skip_white_space() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c == '\n') {
        ++line_;
        // The break itself still belongs to the old line, so the new one starts a byte later.
        // here() relies on both counters being updated together.
        line_start_ = index_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++index_;
    }
    return peek();
  }

  // Picks the kind from the first byte after white space. When this returns false the node may be
  // half filled, and parse_document drops the whole tree.
  bool parse_value(Node& node) {
    int c = skip_white_space();
    if (c == end_of_input) return fail_peek("EOF while parsing a value");
    node.from_text = true;
    node.start = here();
    bool ok = true;
    switch (c) {
      case 'n':
        ++index_;
        ok = parse_ident("ull");
        // The first letter chose the case and is already consumed, so only the rest of the word is
        // compared.
        node.kind = Kind::Null;
        break;
      case 't':
        ++index_;
        ok = parse_ident("rue");
        node.kind = Kind::Bool;
        node.boolean = true;
        break;
      case 'f':
        ++index_;
        ok = parse_ident("alse");
        node.kind = Kind::Bool;
        node.boolean = false;
        break;
      case '"':
        ++index_;
        node.kind = Kind::String;
        ok = parse_string(node.string);
        break;
      case '[':
      case '{':
        // Checked before the bracket is consumed: max_depth containers may be nested, and the next
        // opening bracket is refused. Plain values do not count towards the depth.
        if (depth_ == max_depth) return fail_peek("recursion limit exceeded");
        ++depth_;
        ++index_;
        ok = c == '[' ? parse_array(node) : parse_object(node);
        --depth_;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          ok = parse_number(node);
        } else {
          return fail_peek("expected value");
        }
    }
    if (!ok) return false;
    // The index is now just past the value, so the end is exclusive: for "  true" the start is
    // column 2 and the end column 6.
    node.end = here();
    return true;
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (index_ == text_.size()) return fail("EOF while parsing a value");
      char got = text_[index_++];
      // The differing byte has been consumed, so the error sits just after it: "nuxl" fails at
      // column 3.
      if (got != expected) return fail("expected ident");
    }
    return true;
  }

  // Called with the index just after the '['. The `first` flag separates the comma faults: "[1,]"
  // ends in "trailing comma", while in "[,]" the comma is handed to parse_value, which answers
  // "expected value".
  bool parse_array(Node& node) {
    node.kind = Kind::Array;
    bool first = true;
    while (true) {
      int c = skip_white_space();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++index_;
        c = skip_white_space();
      } else if (c == end_of_input) {
        return fail_peek("EOF while parsing a list");
      } else if (first) {
        first = false;
      } else {
        return fail_peek("expected `,` or `]`");
      }
      if (c == ']') return fail_peek("trailing comma");
      if (c == end_of_input) return fail_peek("EOF while parsing a value");
      // The item is parsed in place. The reference stays good because nothing is added to this
      // node's own list until parse_value returns.
      node.items.emplace_back();
      if (!parse_value(node.items.back())) return false;
    }
    ++index_;  // the ']'
    return true;
  }

  // The same loop as in parse_array, with a key and a colon before each value. A leading comma, as
  // in "{,", fails here as a key that is not a string.
  bool parse_object(Node& node) {
    node.kind = Kind::Object;
    bool first = true;
    while (true) {
      int c = skip_white_space();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++index_;
        c = skip_white_space();
      } else if (c == end_of_input) {
        return fail_peek("EOF while parsing an object");
      } else if (first) {
        first = false;
      } else {
        return fail_peek("expected `,` or `}`");
      }
      if (c == '}') return fail_peek("trailing comma");
      if (c == end_of_input) return fail_peek("EOF while parsing a value");
      if (c != '"') return fail_peek("key must be a string");
      ++index_;
      // A repeated key gets a member of its own; nothing is merged until a Value is built.
      Member& member = node.members.emplace_back();
      if (!parse_string(member.key)) return false;
      member.key_end = here();
      c = skip_white_space();
      if (c == end_of_input) return fail_peek("EOF while parsing an object");
      if (c != ':') return fail_peek("expected `:`");
      ++index_;
      if (!parse_value(member.value)) return false;
    }
    ++index_;  // the '}'
    return true;
  }

  // Called after the opening quote.
  bool parse_string(std::string& out) {
    // Marks the first byte not yet copied, so plain runs are appended whole. It must be moved past
    // each escape, or the escape's raw text would be copied too.
    std::size_t segment = index_;
    while (true) {
      while (index_ < text_.size()) {
        unsigned char b = static_cast<unsigned char>(text_[index_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++index_;
      }
      if (index_ == text_.size()) return fail("EOF while parsing a string");
      char b = text_[index_];
      out.append(text_.substr(segment, index_ - segment));
      ++index_;
      if (b == '"') break;
      if (b != '\\')
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!parse_escape(out)) return false;
      segment = index_;
    }
    // Escapes always give whole characters, so checking the result checks the raw bytes.
    if (!is_valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }

  bool parse_escape(std::string& out) {
    if (index_ == text_.size()) return fail("EOF while parsing a string");
    char c = text_[index_++];
    if (c == 'u') return parse_unicode_escape(out);
    static constexpr std::string_view escaped = "\"\\/bfnrt";
    static constexpr std::string_view decoded = "\"\\/\b\f\n\r\t";
    // The two strings are matched by position: 'n' is at index 5 of `escaped`, and index 5 of
    // `decoded` is the line feed.
    std::size_t at = escaped.find(c);
    if (at == std::string_view::npos) return fail("invalid escape");
    out += decoded[at];
    return true;
  }

  bool parse_hex4(char32_t& value) {
    // The index never passes the text's size, so the subtraction cannot wrap. A short group moves
    // it to the end, where the error is then reported.
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail("EOF while parsing a string");
    }
    value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      // A bad digit counts as 0 and the loop goes on, so the index moves past the whole group and
      // the error is placed after all four characters.
      int digit = hex_value(text_[index_ + k]);
      valid = valid && digit >= 0;
      value = value * 16 + static_cast<char32_t>(std::max(digit, 0));
    }
    index_ += 4;
    return valid || fail("invalid escape");
  }

  // Called after "\u". A surrogate must come as a leading one followed at once by an escaped
  // trailing one; strings are UTF-8, where a lone half has no form.
  bool parse_unicode_escape(std::string& out) {
    char32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (index_ == text_.size()) return fail("EOF while parsing a string");
      if (text_[index_++] != expected) return fail("unexpected end of hex escape");
    }
    char32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits above 0x10000. For D83D DE00 that is 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  bool parse_number(Node& node) {
    // Two starts are kept: parse_double reads from the sign, while the integer path reads the
    // digits alone as an unsigned magnitude.
    std::size_t token_start = index_;
    bool negative = text_[index_] == '-';
    if (negative) ++index_;
    std::size_t digits_start = index_;
    if (index_ == text_.size()) return fail("EOF while parsing a value");
    char lead = text_[index_++];
    if (lead == '0') {
      // A leading zero must be the whole integer part: "01" fails, while "0.1" and "0e1" go on.
      if (index_ < text_.size() && is_digit(text_[index_])) return fail_peek("invalid number");
    } else if (is_digit(lead)) {
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    } else {
      return fail("invalid number");
    }
    std::size_t integer_end = index_;
    // Decided by the spelling, not the value: "1.0" and "1e2" become Float nodes although both are
    // whole numbers.
    bool is_float = false;
    if (peek() == '.') {
      ++index_;
      std::size_t fraction_start = index_;
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
      if (index_ == fraction_start) {
        return fail_peek(index_ < text_.size() ? "invalid number" : "EOF while parsing a value");
      }
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++index_;
      if (peek() == '+' || peek() == '-') ++index_;
      if (index_ == text_.size()) return fail("EOF while parsing a value");
      if (!is_digit(text_[index_++])) return fail("invalid number");
      while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
      is_float = true;
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      const char* first = text_.data() + digits_start;
      const char* last = text_.data() + integer_end;
      // More than 64 bits makes this fail without ending the parse: 18446744073709551616 goes on
      // to parse_double and becomes a Float.
      auto [ptr, ec] = std::from_chars(first, last, magnitude);
      if (ec == std::errc{} && ptr == last) {
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // of INT64_MIN
        if (!negative || magnitude == 0) {
          // "-0" is the integer zero: a negative zero exists only among doubles.
          node.kind = Kind::Unsigned;
          node.unsigned_integer = magnitude;
          return true;
        }
        // Compared while still unsigned, as 2^63 has no positive int64 form. -9223372036854775808
        // therefore takes the minimum directly instead of negating, and -9223372036854775809 falls
        // through to a double.
        if (magnitude <= min_magnitude) {
          node.kind = Kind::Integer;
          node.integer = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
      // Outside both integer ranges the integer is read as a double.
    }
    return parse_double(node, token_start, digits_start);
  }

  bool parse_double(Node& node, std::size_t token_start, std::size_t digits_start) {
    const char* first = text_.data() + token_start;
    const char* last = text_.data() + index_;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars gives the same code for too large and too small, so overflows() tells them apart:
    // "1e400" is an error, while "-1e-400" becomes negative zero.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(digits_start)) return fail("number out of range");
      value = text_[token_start] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != last) {
      return fail("invalid number");  // cannot happen for a token checked above
    }
    node.kind = Kind::Float;
    node.number = value;
    return true;
  }

  // For a number std::from_chars found out of range: whether it is too large (rather than too
  // small), judged by the decimal exponent of its first nonzero digit.
  bool overflows(std::size_t digits_start) const {
    std::string_view token = text_.substr(digits_start, index_ - digits_start);
    std::size_t exponent_at = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, exponent_at);
    // Without a point, find gives npos, and the minimum puts the point at the end of the mantissa.
    std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long magnitude = 0;
    std::size_t nonzero = mantissa.find_first_of("123456789");
    if (nonzero == std::string_view::npos) return false;
    // The power of ten of the first nonzero digit: 2 for "123", and -3 for "0.001" (index 4, point
    // at 1). With the exponent of "0.001e400" the sum is 397, so the number is too large.
    magnitude = nonzero < point ? static_cast<long long>(point - nonzero) - 1
                                : -static_cast<long long>(nonzero - point);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::string_view digits = token.substr(exponent_at + 1);
      bool negative_exponent = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      // An exponent may have as many digits as the text holds; the cap keeps the sum from
      // overflowing.
      for (char d : digits) exponent = std::min(exponent * 10 + (d - '0'), 1'000'000'000LL);
      if (negative_exponent) exponent = -exponent;
    }
    return magnitude + exponent > 0;
  }

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t depth_ = 0;
  ReadError error_;
};

// Uses the node up: strings and keys are moved out at each level of the tree, so the caller must
// not read it afterwards.
Value value_from_node_moving(Node&& node) {
  switch (node.kind) {
    case Kind::Null:
      return Value(nullptr);
    case Kind::Bool:
      return Value(node.boolean);
    case Kind::Integer:
      return Value(node.integer);
    case Kind::Unsigned:
      return Value(node.unsigned_integer);
    case Kind::Float:
      return Value(node.number);
    case Kind::String:
      return Value(std::move(node.string));
    case Kind::Array: {
      Value array = Value::array();
      array.get_ref<Value::array_t&>().reserve(node.items.size());
      for (Node& item : node.items) array.push_back(value_from_node_moving(std::move(item)));
      return array;
    }
    case Kind::Object: {
      Value object = Value::object();
      for (Member& member : node.members) {
        // Assigning through the key lets a later duplicate replace an earlier one: {"a":1,"a":2}
        // ends with a as 2.
        object[std::move(member.key)] = value_from_node_moving(std::move(member.value));
      }
      return object;
    }
  }
  return Value(nullptr);
}

}  // namespace

// The nodes hold their own copies of strings and keys, so the tree may outlive `text`.
std::expected<Node, ReadError> read_node(std::string_view text) {
  return Parser(text).parse_document();
}

std::expected<Value, ReadError> read_value(std::string_view text) {
  auto node = TV_TRY(read_node(text));
  return value_from_node_moving(std::move(node));
}

Value value_from_node(const Node& node) {
  // The shared conversion empties what it is given, so it gets a copy and the caller's tree stays
  // whole.
  Node copy = node;
  return value_from_node_moving(std::move(copy));
}

// Builds the tree from the top down, copying strings and keys, so `value` is left as it was. Nodes
// made here never set from_text, which parse_value sets on those it reads.
Node node_from_value(const Value& value) {
  Node node;
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
    case Value::value_t::boolean:
      node.kind = Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Value::value_t::number_integer: {
      auto n = value.get<std::int64_t>();
      // Keeps the reader's split: Integer only below zero, Unsigned from zero up. The number 5
      // thus gives the same kind whether the Value holds it signed or unsigned.
      if (n < 0) {
        node.kind = Kind::Integer;
        node.integer = n;
      } else {
        node.kind = Kind::Unsigned;
        node.unsigned_integer = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case Value::value_t::number_unsigned:
      node.kind = Kind::Unsigned;
      node.unsigned_integer = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_float:
      node.kind = Kind::Float;
      node.number = value.get<double>();
      break;
    case Value::value_t::string:
      node.kind = Kind::String;
      node.string = value.get_ref<const std::string&>();
      break;
    case Value::value_t::binary:
      // Binary values have no JSON form; they read as the array of their bytes.
      node.kind = Kind::Array;
      for (std::uint8_t byte : value.get_binary()) {
        Node& item = node.items.emplace_back();
        item.kind = Kind::Unsigned;
        item.unsigned_integer = byte;
      }
      break;
    case Value::value_t::array:
      node.kind = Kind::Array;
      node.items.reserve(value.size());
      for (const Value& item : value) node.items.push_back(node_from_value(item));
      break;
    case Value::value_t::object:
      node.kind = Kind::Object;
      node.members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Members follow the Value's own iteration order, and the key's end position is left at
        // its default, as there is no text to point into.
        node.members.push_back(Member{it.key(), Position{}, node_from_value(it.value())});
      }
      break;
  }
  return node;
}

}  // namespace torvane::json
