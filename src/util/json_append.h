// The appending record writer: a reply or event record is described once as a list of fields in
// the order they are written, and written straight onto the end of a string with the compact
// writer's bytes (escapes, number layout, members in declared order), no value built between.
//
//   static const json::OutFields<ExecDone> fields{
//       .fields = {json::out_field("id", &ExecDone::id), json::out_field("code", &ExecDone::code),
//                  json::out_field("error", &ExecDone::error, json::WhenNone::Omitted)},
//   };
//   json::append_record(payload, done, fields);
//
// A member is written by `Appender<T>`: strings and string views, bools, the integer widths,
// doubles, generic values (compact, object members in ascending byte order), JSON text as it is
// (`RawJson`), vectors,
// optionals (null for none, or no member at all), string-keyed maps, and any record that
// specializes `Appender`. A member that is a record, a vector of records or an optional record
// may instead be written by its own field list.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.h"
#include "util/json_write.h"

namespace torvane::json {

template <class T>
struct Appender;

template <class T>
concept Appendable = requires(std::string& out, const T& value) { Appender<T>::append(out, value); };

template <>
struct Appender<std::string> {
  static void append(std::string& out, const std::string& text) { append_json_string(out, text); }
};
template <>
struct Appender<std::string_view> {
  static void append(std::string& out, std::string_view text) { append_json_string(out, text); }
};
template <>
struct Appender<bool> {
  static void append(std::string& out, bool value) { out += value ? "true" : "false"; }
};
template <class T>
requires std::is_integral_v<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
struct Appender<T> {
  static void append(std::string& out, T value) {
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
  }
};
template <>
struct Appender<double> {
  static void append(std::string& out, double value) { append_json_number(out, value); }
};
template <>
struct Appender<Value> {
  static void append(std::string& out, const Value& value) { out += write_compact(value); }
};
template <>
struct Appender<ValueList> {
  static void append(std::string& out, const ValueList& list) { append_value_compact(out, list.array); }
};
template <Appendable T>
struct Appender<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ',';
      Appender<T>::append(out, values[i]);
    }
    out += ']';
  }
};
template <Appendable T>
struct Appender<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& value) {
    if (value) {
      Appender<T>::append(out, *value);
    } else {
      out += "null";
    }
  }
};
template <Appendable T>
struct Appender<std::map<std::string, T>> {
  static void append(std::string& out, const std::map<std::string, T>& values) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : values) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      Appender<T>::append(out, value);
    }
    out += '}';
  }
};

// JSON text already written (a part that is also hashed, say), appended as it is.
struct RawJson {
  std::string_view text;
};
template <>
struct Appender<RawJson> {
  static void append(std::string& out, RawJson raw) { out += raw.text; }
};

// How a field writes an empty optional.
enum class WhenNone {
  Null,     // "key":null
  Omitted,  // no member at all
};

template <class R>
struct OutField {
  std::string_view key;
  // Appends the member's value and answers true, or appends nothing and answers false for an
  // empty optional that is left out.
  std::function<bool(std::string&, const R&)> append;
};

template <class R>
struct OutFields {
  std::vector<OutField<R>> fields = {};
};

template <class R>
void append_record(std::string& out, const R& record, const OutFields<R>& record_fields);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class E>
void append_with(std::string& out, const E& value, const OutFields<E>& fields) {
  append_record(out, value, fields);
}
// `fields` is the element's field list, of either kind (this one or a reader's).
template <class E, class Fields>
void append_with(std::string& out, const std::vector<E>& values, const Fields& fields) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    append_record(out, values[i], fields);
  }
  out += ']';
}
template <class E>
void append_with(std::string& out, const std::optional<E>& value, const OutFields<E>& fields) {
  if (value) {
    append_record(out, *value, fields);
  } else {
    out += "null";
  }
}

// Appends the member by its type's appender and answers true, or answers false for an empty
// optional that `none` leaves out.
template <class R, class T>
auto appender_of(T R::*member, WhenNone none) {
  return [member, none](std::string& out, const R& record) {
    const T& value = record.*member;
    if constexpr (IsOptional<T>::value) {
      if (!value && none == WhenNone::Omitted) return false;
    }
    Appender<T>::append(out, value);
    return true;
  };
}

}  // namespace detail

// A field written by the appender of its member's type.
template <class R, class T>
OutField<R> out_field(std::string_view key, T R::*member, WhenNone none = WhenNone::Null) {
  static_assert(Appendable<T>, "the member's type needs an Appender");
  return OutField<R>{key, detail::appender_of(member, none)};
}

// A field whose member (a record, a vector of them or an optional one) is written by
// `member_fields`, the list of that record; the list must outlive this one.
template <class R, class T, class E>
OutField<R> out_field(std::string_view key, T R::*member, const OutFields<E>& member_fields,
                      WhenNone none = WhenNone::Null) {
  return OutField<R>{key, [member, fields = &member_fields, none](std::string& out, const R& record) {
                       const T& value = record.*member;
                       if constexpr (detail::IsOptional<T>::value) {
                         if (!value && none == WhenNone::Omitted) return false;
                       }
                       detail::append_with(out, value, *fields);
                       return true;
                     }};
}

namespace detail {

// The members of `fields` (each with a key and an `append` that may leave its member out), in
// order; `first` says whether a comma goes before the first one written, and is cleared by it.
template <class R, class Fields>
void append_members(std::string& out, const R& record, const Fields& fields, bool& first) {
  for (const auto& field : fields) {
    const std::size_t mark = out.size();
    if (!first) out += ',';
    append_json_string(out, field.key);
    out += ':';
    if (field.append(out, record)) {
      first = false;
    } else {
      out.resize(mark);
    }
  }
}

}  // namespace detail

// The record as one compact object of its fields in declared order, after what `out` holds.
template <class R>
void append_record(std::string& out, const R& record, const OutFields<R>& record_fields) {
  out += '{';
  bool first = true;
  detail::append_members(out, record, record_fields.fields, first);
  out += '}';
}

// Records in one JSON array.
template <class R>
void append_records(std::string& out, const std::vector<R>& records, const OutFields<R>& record_fields) {
  detail::append_with(out, records, record_fields);
}

// The record as a string of its own.
template <class R>
std::string record_text(const R& record, const OutFields<R>& record_fields) {
  std::string out;
  append_record(out, record, record_fields);
  return out;
}

}  // namespace torvane::json
