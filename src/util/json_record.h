// Decoding records from parsed JSON with the system's error texts ("missing field `x`",
// "invalid type: null, expected a string", "invalid length 0, expected struct X with 7
// elements"). A record is described once as a list of fields in declaration order:
//
//   static const json::RecordFields<Runner> runner_fields{
//       .name = "Runner",
//       .fields = {json::field("languages", &Runner::languages, json::Presence::Required),
//                  json::field("file", &Runner::file, json::Presence::Required),
//                  json::field("command", &Runner::command, json::Presence::Required)},
//       .array_form = json::ArrayForm::Accepted,
//   };
//   auto runner = json::read_record(node, runner_fields);
//
// A field's reader is chosen by the member's type through `Decoder<T>` (strings, bools, the
// integer widths, f64, Value, vectors, optionals, string-keyed maps, and any record that
// specializes `Decoder`), or given explicitly. Absent optional fields keep the value the
// record's default constructor gave them.
//
// The same list writes the record: `write_record(runner, runner_fields)` gives an object with
// every field in declared order, each member written by `Encoder<T>` (strings, bools, numbers,
// vectors, optionals as null for none, string-keyed maps, and any record that specializes
// `Encoder`). `append_record(out, runner, runner_fields)` writes the same fields as compact text
// straight onto `out` by the appending writer (`Appender<T>`, see json_append.h), with no value
// built between; a field may leave an empty optional out, and a record that keeps its unknown
// keys (`extras`) writes them after its fields.
//
// Errors carry positions only for nodes read from text: after a scalar (its last byte), before
// an array or object found where something else was expected, after the closing bracket or
// brace for a wrong length or a missing field, after the repeated key's closing quote.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/json_append.h"
#include "util/try.h"

namespace torvane::json {

// The reading result; its errors carry the position of the fault (Error::placed_text).
template <class T>
using Read = Result<T>;

// What was found, in the words of error texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map". Floats use the shortest digits
// with ".0" for whole numbers below 1e16 and an exponent outside 1e-5 to 1e16 ("1e20",
// "1.5e-7"); strings are quoted with `"`, `\` and control characters backslash-escaped.
std::string unexpected_text(const Node& found);

// "invalid type: {found}, expected {expected}".
Error invalid_type(const Node& found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
Error invalid_value(const Node& found, std::string_view expected);
// Any other message about a value, placed after the value (for readers of the caller's own).
Error error_after(const Node& value, std::string message);

Read<std::string> read_string(const Node& node);
Read<bool> read_bool(const Node& node);
Read<std::uint8_t> read_u8(const Node& node);
Read<std::uint16_t> read_u16(const Node& node);
Read<std::uint32_t> read_u32(const Node& node);
Read<std::uint64_t> read_u64(const Node& node);
Read<std::int32_t> read_i32(const Node& node);
Read<std::int64_t> read_i64(const Node& node);
Read<double> read_f64(const Node& node);  // integers are accepted and converted
Read<Value> read_any(const Node& node);   // never fails

// An array, each element read by `read_element` (a callable Node -> Read<T>).
template <class F>
auto read_sequence(const Node& node, F&& read_element)
    -> Read<std::vector<typename std::invoke_result_t<F&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Node&>::value_type;
  if (node.kind != Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto element = TV_TRY(read_element(item));
    out.push_back(std::move(element));
  }
  return out;
}

// An object, each value read by `read_member`; of a repeated key the last value is kept.
template <class F>
auto read_map(const Node& node, F&& read_member)
    -> Read<std::map<std::string, typename std::invoke_result_t<F&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Node&>::value_type;
  if (node.kind != Kind::Object) return std::unexpected(invalid_type(node, "a map"));
  std::map<std::string, T> out;
  for (const Member& member : node.members) {
    auto value = TV_TRY(read_member(member.value));
    out.insert_or_assign(std::string(member.key), std::move(value));
  }
  return out;
}

// Null is none; anything else is read by `read`.
template <class F>
auto read_optional(const Node& node, F&& read)
    -> Read<std::optional<typename std::invoke_result_t<F&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Node&>::value_type;
  if (node.kind == Kind::Null) return std::optional<T>{};
  auto value = TV_TRY(read(node));
  return std::optional<T>(std::move(value));
}

// The reader of a type: `static Read<T> read(const Node&)`. Records specialize it to be usable
// as members, elements and map values of other records.
template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static Read<std::string> read(const Node& n) { return read_string(n); }
};
template <>
struct Decoder<bool> {
  static Read<bool> read(const Node& n) { return read_bool(n); }
};
template <>
struct Decoder<std::uint8_t> {
  static Read<std::uint8_t> read(const Node& n) { return read_u8(n); }
};
template <>
struct Decoder<std::uint16_t> {
  static Read<std::uint16_t> read(const Node& n) { return read_u16(n); }
};
template <>
struct Decoder<std::uint32_t> {
  static Read<std::uint32_t> read(const Node& n) { return read_u32(n); }
};
template <>
struct Decoder<std::uint64_t> {
  static Read<std::uint64_t> read(const Node& n) { return read_u64(n); }
};
template <>
struct Decoder<std::int32_t> {
  static Read<std::int32_t> read(const Node& n) { return read_i32(n); }
};
template <>
struct Decoder<std::int64_t> {
  static Read<std::int64_t> read(const Node& n) { return read_i64(n); }
};
template <>
struct Decoder<double> {
  static Read<double> read(const Node& n) { return read_f64(n); }
};
template <>
struct Decoder<Value> {
  static Read<Value> read(const Node& n) { return read_any(n); }
};
template <>
struct Decoder<ValueList> {
  static Read<ValueList> read(const Node& n);
};

template <class T>
struct Decoder<std::vector<T>> {
  static Read<std::vector<T>> read(const Node& n) { return read_sequence(n, &Decoder<T>::read); }
};
template <class T>
struct Decoder<std::optional<T>> {
  static Read<std::optional<T>> read(const Node& n) { return read_optional(n, &Decoder<T>::read); }
};
template <class T>
struct Decoder<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(const Node& n) {
    return read_map(n, &Decoder<T>::read);
  }
};

// The writer of a type, `static OrderedValue write(const T&)`, for records written from their
// field lists. Records specialize it to be usable as members, elements and map values.
template <class T>
struct Encoder;

template <class T>
concept Writable = requires(const T& value) {
  { Encoder<T>::write(value) } -> std::same_as<OrderedValue>;
};

template <class T>
requires std::is_arithmetic_v<T> || std::same_as<T, std::string>
struct Encoder<T> {
  static OrderedValue write(const T& value) { return OrderedValue(value); }
};
template <Writable T>
struct Encoder<std::vector<T>> {
  static OrderedValue write(const std::vector<T>& values) {
    OrderedValue out = OrderedValue::array();
    for (const T& value : values) out.push_back(Encoder<T>::write(value));
    return out;
  }
};
template <Writable T>
struct Encoder<std::optional<T>> {
  static OrderedValue write(const std::optional<T>& value) {
    return value ? Encoder<T>::write(*value) : OrderedValue(nullptr);
  }
};
template <Writable T>
struct Encoder<std::map<std::string, T>> {
  static OrderedValue write(const std::map<std::string, T>& values) {
    // The keys are unique and already in order: each member goes on the end, with no look-up
    // of its key among those written before it.
    OrderedValue out = OrderedValue::object();
    auto& members = out.get_ref<OrderedValue::object_t&>();
    members.reserve(values.size());
    for (const auto& [key, value] : values) members.emplace_back(key, Encoder<T>::write(value));
    return out;
  }
};

enum class Presence {
  Optional,  // an absent key leaves the default
  Required,  // an absent key is "missing field `{key}`"
};

enum class ArrayForm {
  Refused,   // an array is "invalid type: sequence, expected struct {Name}"
  Accepted,  // element i is field i
};

// What an array with more elements than the record has fields fails with.
enum class Surplus {
  ByOrigin,            // "trailing characters" when read from text, else "invalid length"
  TrailingCharacters,  // always "trailing characters"
  InvalidLength,       // always "invalid length {n}, expected fewer elements in array"
};

template <class R>
struct Field {
  std::string_view key;
  Presence presence = Presence::Optional;
  std::function<Read<void>(const Node&, R&)> read;  // stores the decoded value into the record
  std::function<OrderedValue(const R&)> write = {};  // none when the member's type has no Encoder
  // Appends the member's value and answers true, or answers false for an empty optional that
  // is left out; none when the member's type has no Appender.
  std::function<bool(std::string&, const R&)> append = {};
};

namespace detail {

template <class R, class T>
std::function<OrderedValue(const R&)> member_writer(T R::*member) {
  if constexpr (Writable<T>) {
    return [member](const R& record) { return Encoder<T>::write(record.*member); };
  } else {
    return {};
  }
}

template <class R, class T>
std::function<bool(std::string&, const R&)> member_appender(T R::*member, WhenNone none) {
  if constexpr (Appendable<T>) {
    return appender_of(member, none);
  } else {
    return {};
  }
}

}  // namespace detail

// A field read by the reader of its member's type. `none` is how the appending writer writes
// an empty optional.
template <class R, class T>
Field<R> field(std::string_view key, T R::*member, Presence presence = Presence::Optional,
               WhenNone none = WhenNone::Null) {
  return Field<R>{key, presence, [member](const Node& node, R& record) -> Read<void> {
                    auto value = TV_TRY(Decoder<T>::read(node));
                    record.*member = std::move(value);
                    return {};
                  },
                  detail::member_writer(member), detail::member_appender(member, none)};
}

// A field read by `reader`, a callable Node -> Read<U> with U assignable to the member.
template <class R, class T, class F>
requires std::invocable<const F&, const Node&> Field<R> field(
    std::string_view key, T R::*member, F reader, Presence presence = Presence::Optional,
    WhenNone none = WhenNone::Null) {
  return Field<R>{key, presence,
                  [member, reader = std::move(reader)](const Node& node, R& record) -> Read<void> {
                    auto value = TV_TRY(reader(node));
                    record.*member = std::move(value);
                    return {};
                  },
                  detail::member_writer(member), detail::member_appender(member, none)};
}

template <class R>
struct RecordFields {
  std::string_view name = {};  // as in "expected struct {name}"
  std::vector<Field<R>> fields = {};
  ArrayForm array_form = ArrayForm::Refused;
  // The fewest elements of the array form; by default the number of leading required fields.
  std::optional<std::size_t> min_elements = std::nullopt;
  Surplus surplus = Surplus::ByOrigin;
  // Where a record that keeps its unknown keys holds them (a member named `extras`): read into
  // it when the reader is given no other place, written back after the fields in ascending
  // byte order.
  std::map<std::string, Value> R::*extras = nullptr;
};

namespace detail {

// Only records that have such a member touch the pointer, so no other record's code holds a
// path through a null one.
template <class R>
concept HasExtras = requires(R& record) {
  { record.extras } -> std::same_as<std::map<std::string, Value>&>;
};

}  // namespace detail

namespace detail {

struct RecordForm {
  std::string_view name;
  ArrayForm array_form;
  std::optional<std::size_t> min_elements;
  Surplus surplus;
};

class FieldTable {
 public:
  virtual std::size_t size() const = 0;
  virtual std::string_view key(std::size_t index) const = 0;
  virtual Presence presence(std::size_t index) const = 0;
  virtual Read<void> read(std::size_t index, const Node& value) = 0;

 protected:
  ~FieldTable() = default;
};

Read<void> read_fields(const Node& node, const RecordForm& form, FieldTable& fields, Value* extras);

}  // namespace detail


// The same reading result without the position, for texts that never carry one.
template <class T>
Read<T> without_position(Read<T> read) {
  if (!read) read.error().position.reset();
  return read;
}

// Reads a record in object form (members in any order; unknown keys skipped, or kept in
// `*extras` as an object when `extras` is given) or, when `record_fields` accepts it, in array form.
// The first fault ends reading; faults inside members come before missing fields, which are
// reported in declaration order.
template <class R>
Read<R> read_record(const Node& node, const RecordFields<R>& record_fields, Value* extras = nullptr) {
  class Table final : public detail::FieldTable {
   public:
    Table(const RecordFields<R>& record_fields, R& record) : record_fields_(record_fields), record_(record) {}
    std::size_t size() const override { return record_fields_.fields.size(); }
    std::string_view key(std::size_t i) const override { return record_fields_.fields[i].key; }
    Presence presence(std::size_t i) const override { return record_fields_.fields[i].presence; }
    Read<void> read(std::size_t i, const Node& value) override {
      return record_fields_.fields[i].read(value, record_);
    }

   private:
    const RecordFields<R>& record_fields_;
    R& record_;
  };
  R record{};
  Table table(record_fields, record);
  const detail::RecordForm form{record_fields.name, record_fields.array_form, record_fields.min_elements,
                                record_fields.surplus};
  if constexpr (detail::HasExtras<R>) {
    if (extras == nullptr && record_fields.extras != nullptr) {
      Value kept;
      TV_TRY(detail::read_fields(node, form, table, &kept));
      for (const auto& [key, value] : kept.items()) (record.*record_fields.extras).emplace(key, value);
      return record;
    }
  }
  TV_TRY(detail::read_fields(node, form, table, extras));
  return record;
}

// The record as an object of its fields in declared order; every field must have a writer.
template <class R>
OrderedValue write_record(const R& record, const RecordFields<R>& record_fields) {
  OrderedValue out = OrderedValue::object();
  // Room for every member at once: the members' list copies its values when it grows (its keys
  // are const), and would let go of copies of every text, secrets among them.
  auto& members = out.get_ref<OrderedValue::object_t&>();
  members.reserve(record_fields.fields.size());
  // A record's keys are distinct, so each goes on the end without a look-up.
  for (const Field<R>& field : record_fields.fields) members.emplace_back(std::string(field.key), field.write(record));
  return out;
}

// The record as one compact object: its fields in declared order, then its unknown keys. Every
// field must have an appender.
template <class R>
void append_record(std::string& out, const R& record, const RecordFields<R>& record_fields) {
  out += '{';
  bool first = true;
  detail::append_members(out, record, record_fields.fields, first);
  if constexpr (detail::HasExtras<R>) {
    if (record_fields.extras != nullptr) {
      for (const auto& [key, value] : record.*record_fields.extras) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        Appender<Value>::append(out, value);
      }
    }
  }
  out += '}';
}

template <class R>
void append_records(std::string& out, const std::vector<R>& records, const RecordFields<R>& record_fields) {
  detail::append_with(out, records, record_fields);
}

template <class R>
std::string record_text(const R& record, const RecordFields<R>& record_fields) {
  std::string out;
  append_record(out, record, record_fields);
  return out;
}

}  // namespace torvane::json
