// A route's query described once as a record: the same field list reads the query string and
// gives the parameters the API description lists, so a name, its type, whether it is required
// and its default are declared in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "lib/http/query_reader.h"
#include "lib/http/routes.h"
#include "util/error.h"

namespace torvane::http {

template <class Q>
struct QueryField {
  std::string_view name;
  ParamType type = ParamType::String;
  bool required = false;
  std::string description;  // as the API description gives it
  std::function<Result<void>(std::string_view value, Q& record)> take;
  QueryRepeat repeat = QueryRepeat::Refused;
};

template <class Q>
using QueryFields = std::vector<QueryField<Q>>;

// A u64, bool or string member (a string one may be optional), parsed as the extractor
// parses it.
template <class Q, class T>
QueryField<Q> query_field(std::string_view name, T Q::*member, bool required, std::string_view description,
                          QueryRepeat repeat = QueryRepeat::Refused) {
  constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;
  static_assert(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, bool> || is_text);
  constexpr ParamType type = is_text ? ParamType::String
                             : std::is_same_v<T, bool> ? ParamType::Boolean
                                                       : ParamType::Integer;
  return QueryField<Q>{name, type, required, std::string(description),
                       [member](std::string_view value, Q& record) -> Result<void> {
                         if constexpr (is_text) {
                           record.*member = std::string(value);
                         } else if constexpr (std::is_same_v<T, bool>) {
                           record.*member = TV_TRY(parse_query_bool(value));
                         } else {
                           record.*member = TV_TRY(parse_query_u64(value));
                         }
                         return {};
                       },
                       repeat};
}

// An optional member whose default is the record's own, described as "{text}; {default} when
// left out".
template <class Q, class T>
QueryField<Q> query_field_with_default(std::string_view name, T Q::*member, std::string_view text) {
  return query_field(name, member, false, fmt::format("{}; {} when left out", text, Q{}.*member));
}

// The query read into a record that starts from its defaults; errors as `read_query` gives them.
template <class Q>
Result<Q> read_query_record(std::string_view raw_query, const QueryFields<Q>& fields) {
  Q record{};
  std::vector<QueryParam> params;
  params.reserve(fields.size());
  for (const QueryField<Q>& field : fields) {
    params.push_back(QueryParam{field.name, field.required,
                                [&field, &record](std::string_view value) { return field.take(value, record); },
                                field.repeat});
  }
  TV_TRY(read_query(raw_query, params));
  return record;
}

// The route's parameters: `head` (its path parameters) followed by the query's, in order. The
// descriptions point into `fields`, which must outlive the route rows.
template <class Q>
std::vector<RouteParam> with_query_params(std::vector<RouteParam> head, const QueryFields<Q>& fields) {
  for (const QueryField<Q>& field : fields) {
    head.push_back(RouteParam{field.name, ParamIn::Query, field.type, field.required, field.description});
  }
  return head;
}

}  // namespace torvane::http
