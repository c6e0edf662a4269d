// Query strings read as records, the way the routes' query extractor reads them: the pairs are
// walked in order, each known name may come once (unless it takes the last of its repeats) and
// is parsed when it is met, other names are skipped, and missing required names are reported
// last in declaration order. Errors are the message that follows "Query deserialize error: ".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvane::http {

// What a name given twice does: a record's field refuses it ("duplicate field `x`"); a field
// of a map-shaped query takes each value in turn, so the last one counts.
enum class QueryRepeat { Refused, LastCounts };

struct QueryParam {
  std::string_view name;
  bool required = false;
  std::function<Result<void>(std::string_view value)> take;  // parses and stores the value
  QueryRepeat repeat = QueryRepeat::Refused;
};

Result<void> read_query(std::string_view raw_query, std::span<const QueryParam> params);

// An optional "+", then decimal digits within 64 bits: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type".
Result<std::uint64_t> parse_query_u64(std::string_view text);
// Exactly "true" or "false": else "provided string was not `true` or `false`".
Result<bool> parse_query_bool(std::string_view text);

}  // namespace torvane::http
