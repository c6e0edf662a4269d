/*
 * Turns nodes into C++ scalars and records, and words the errors for nodes that do not fit. A
 * scalar reader tests the node's kind, and for integers the range, then returns the value or an
 * error from `invalid_type` or `invalid_value`; both name the value found through
 * `unexpected_text` but differ in the place they report. Records enter at `read_fields`, which
 * chooses the object or array form and passes each matched node to the caller's field table. The
 * first failure ends the read, with the fields before it already read.
 */
#include "util/json_record.h"

#include <limits>

#include "util/error.h"
#include "util/json_write.h"

namespace torvane::json {

namespace {

// The place after the value: where a reader stands once it has consumed it.
std::optional<Position> after(const Node& node) {
  // A node that did not come from text has no place to report, so its errors carry no position.
  if (!node.from_text) return std::nullopt;
  return node.end;
}

// A reader looking for another type consumes a scalar before it objects, but stops at the
// first byte of an array or object.
std::optional<Position> at_type_check(const Node& node) {
  if (!node.from_text) return std::nullopt;
  // At the start of a text, `true` is reported at column 4, after its last byte, but `[1]` at
  // column 0, before its bracket.
  return node.is_scalar() ? node.end : node.start;
}

// A string as the reader's messages quote it: `"` and `\` and the control characters
// escaped, everything else as it is.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  auto append_code = [&](unsigned code) {
    out += "\\u{";
    if (code >= 0x10) out += hex[code >> 4];
    out += hex[code & 0xF];
    out += '}';
  };
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_code(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_code(static_cast<unsigned char>(text[++i]));  // C1 control characters
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A wrong kind is a type error, while an integer outside the target's range is a value error. A
// float is refused even when it is whole, so `1.0` never reads as an integer.
template <class Integer>
Read<Integer> read_integer(const Node& node, std::string_view name) {
  using Limits = std::numeric_limits<Integer>;
  switch (node.kind) {
    case Kind::Unsigned:
      if (node.unsigned_integer <= static_cast<std::uint64_t>(Limits::max())) {
        return static_cast<Integer>(node.unsigned_integer);
      }
      return std::unexpected(invalid_value(node, name));
    case Kind::Integer:
      // The parser stores only numbers below zero as `Integer` (`-0` becomes `Unsigned`), so
      // unsigned targets refuse this kind outright and signed ones test just the lower bound:
      // -2147483649 fails as an i32.
      if constexpr (Limits::is_signed) {
        if (node.integer >= static_cast<std::int64_t>(Limits::min())) {
          return static_cast<Integer>(node.integer);
        }
      }
      return std::unexpected(invalid_value(node, name));
    default:
      return std::unexpected(invalid_type(node, name));
  }
}

}  // namespace

std::string unexpected_text(const Node& found) {
  switch (found.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
      return "integer `" + std::to_string(found.integer) + "`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(found.unsigned_integer) + "`";
    case Kind::Float: {
      std::string out = "floating point `";
      append_double_text(out, found.number, ExponentSign::NegativeOnly);
      out += '`';
      return out;
    }
    case Kind::String: {
      std::string out = "string ";
      append_quoted(out, found.string);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

Error invalid_type(const Node& found, std::string_view expected) {
  return Error::at(
      "invalid type: " + unexpected_text(found) + ", expected " + std::string(expected),
      at_type_check(found));
}

Error invalid_value(const Node& found, std::string_view expected) {
  return Error::at(
      "invalid value: " + unexpected_text(found) + ", expected " + std::string(expected),
      after(found));
}

Error error_after(const Node& value, std::string message) {
  return Error::at(std::move(message), after(value));
}

Read<std::string> read_string(const Node& node) {
  if (node.kind != Kind::String) return std::unexpected(invalid_type(node, "a string"));
  return std::string(node.string);
}

Read<bool> read_bool(const Node& node) {
  if (node.kind != Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

// For 256 this gives "invalid value: integer `256`, expected u8".
Read<std::uint8_t> read_u8(const Node& node) { return read_integer<std::uint8_t>(node, "u8"); }
Read<std::uint16_t> read_u16(const Node& node) { return read_integer<std::uint16_t>(node, "u16"); }
Read<std::uint32_t> read_u32(const Node& node) { return read_integer<std::uint32_t>(node, "u32"); }
Read<std::uint64_t> read_u64(const Node& node) { return read_integer<std::uint64_t>(node, "u64"); }
Read<std::int32_t> read_i32(const Node& node) { return read_integer<std::int32_t>(node, "i32"); }
Read<std::int64_t> read_i64(const Node& node) { return read_integer<std::int64_t>(node, "i64"); }

Read<double> read_f64(const Node& node) {
  switch (node.kind) {
    case Kind::Float:
      return node.number;
    case Kind::Unsigned:
      // Integers are accepted as doubles; a magnitude above 2^53 may be rounded.
      return static_cast<double>(node.unsigned_integer);
    case Kind::Integer:
      return static_cast<double>(node.integer);
    default:
      return std::unexpected(invalid_type(node, "f64"));
  }
}

Read<Value> read_any(const Node& node) { return value_from_node(node); }

Read<ValueList> Decoder<ValueList>::read(const Node& n) {
  // Anything else is refused with the text a list of values gives.
  if (n.kind != Kind::Array) return std::unexpected(Decoder<std::vector<Value>>::read(n).error());
  return ValueList{n};
}

namespace detail {

namespace {

std::optional<std::size_t> field_index(const FieldTable& fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields.key(i) == key) return i;
  }
  return std::nullopt;
}

// Members are read in the order they stand, so the earliest bad or repeated one decides the error,
// and missing fields are looked for only after all members have passed. An unknown key goes to
// `extras` if given, else is ignored.
Read<void> read_object_form(const Node& node, FieldTable& fields, Value* extras) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : node.members) {
    auto index = field_index(fields, member.key);
    if (!index) {
      if (extras != nullptr) (*extras)[member.key] = value_from_node(member.value);
      continue;
    }
    // Repeats survive only in text; a generic value has already dropped them.
    if (seen[*index]) {
      return std::unexpected(
          Error::at("duplicate field `" + std::string(member.key) + "`",
                    node.from_text ? std::optional(member.key_end) : std::nullopt));
    }
    seen[*index] = true;
    TV_TRY(fields.read(*index, member.value));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A field that is absent but not required gets no `read` call, so it keeps what the caller put
    // there.
    if (!seen[i] && fields.presence(i) == Presence::Required) {
      return std::unexpected(
          Error::at("missing field `" + std::string(fields.key(i)) + "`", after(node)));
    }
  }
  return {};
}

Read<void> read_array_form(const Node& node, const RecordForm& form, FieldTable& fields) {
  std::size_t count = fields.size();
  std::size_t length = node.items.size();
  std::size_t min_elements = 0;
  if (form.min_elements) {
    min_elements = *form.min_elements;
  } else {
    // Without a set minimum, the leading run of required fields is the minimum: required,
    // required, optional gives 2.
    while (min_elements < count && fields.presence(min_elements) == Presence::Required) {
      ++min_elements;
    }
  }
  // Elements are read before the length is judged, so a bad element is reported ahead of a list
  // that is too short or too long.
  for (std::size_t i = 0; i < count && i < length; ++i) {
    TV_TRY(fields.read(i, node.items[i]));
  }
  if (length < min_elements) {
    return std::unexpected(Error::at("invalid length " + std::to_string(length) +
                                         ", expected struct " + std::string(form.name) + " with " +
                                         std::to_string(count) + " elements",
                                     after(node)));
  }
  if (length <= count) return {};
  bool trailing = form.surplus == Surplus::TrailingCharacters ||
                  (form.surplus == Surplus::ByOrigin && node.from_text);
  if (trailing) {
    // A reader from text stops at the first byte of the element it has no field for.
    const Node& extra = node.items[count];
    std::optional<Position> position;
    // The column moves one past the start to match the parser's rule for a byte it has only looked
    // at: with two fields, `[1,2,3]` is reported at column 6, just after the `3`.
    if (extra.from_text) position = Position{extra.start.line, extra.start.column + 1};
    return std::unexpected(Error::at("trailing characters", position));
  }
  return std::unexpected(
      Error::at("invalid length " + std::to_string(length) + ", expected fewer elements in array",
                after(node)));
}

}  // namespace

Read<void> read_fields(const Node& node, const RecordForm& form, FieldTable& fields,
                       Value* extras) {
  // `extras` is reset before the kind is checked, so it is an empty object even after a type
  // error, and stays empty for the array form.
  if (extras != nullptr) *extras = Value::object();
  if (node.kind == Kind::Object) return read_object_form(node, fields, extras);
  if (node.kind == Kind::Array && form.array_form == ArrayForm::Accepted) {
    return read_array_form(node, form, fields);
  }
  return std::unexpected(invalid_type(node, "struct " + std::string(form.name)));
}

}  // namespace detail

}  // namespace torvane::json
