/*
 * Matches decoded query pairs against a caller's parameter list, handing each value to that
 * parameter's callback, and supplies the strict number and boolean parsers such callbacks use.
 */
#include "lib/http/query_reader.h"

#include <vector>

#include "lib/http/routes.h"

namespace torvane::http {

Result<void> read_query(std::string_view raw_query, std::span<const QueryParam> params) {
  auto pairs = TV_TRY(decode_query(raw_query));
  std::vector<bool> seen(params.size(), false);
  for (const auto& [key, value] : pairs) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].name != key) continue;
      if (seen[i] && params[i].repeat == QueryRepeat::Refused) return fail("duplicate field `" + key + "`");
      seen[i] = true;
      // A failure ends the walk here, but values taken from earlier pairs stay stored in the
      // caller's target.
      TV_TRY(params[i].take(value));
      break;
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && !seen[i]) return fail("missing field `" + std::string(params[i].name) + "`");
  }
  return {};
}

Result<std::uint64_t> parse_query_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // Only one sign is stripped: "+" alone and "++5" both fail as an invalid digit.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // The limit is tested before multiplying, as the product could wrap: after 1844674407370955161
    // a digit 5 still fits, giving UINT64_MAX, while 6 is refused.
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Digits are taken left to right, so an overflow is reported before a later bad digit.
    if (value > (UINT64_MAX - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

Result<bool> parse_query_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fail("provided string was not `true` or `false`");
}

}  // namespace torvane::http
