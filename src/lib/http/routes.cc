/*
 * Matches request paths against the route table and decodes what they carry. A path is cut at its
 * slashes while still percent-encoded, so an encoded slash never splits a segment; the match hands
 * back raw parameter segments, which percent_decode_segment can then decode and check. Query
 * strings follow the same order, split first and decoded after. The response builders at the end
 * wrap failure texts as Invalid API errors.
 */
#include "lib/http/routes.h"

#include <algorithm>
#include <optional>

#include "lib/http/api_error.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace torvane::http {
namespace {

// The segments of a path that starts with "/", one at a time: every "/" opens a segment, so
// "/a/" gives "a" and "".
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path.substr(1)) {}

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t slash = rest_.find('/');
    const std::string_view segment = rest_.substr(0, slash);
    if (slash == std::string_view::npos) done_ = true;
    else rest_.remove_prefix(slash + 1);
    return segment;
  }

 private:
  std::string_view rest_;
  // Set once the last segment is handed out, so a trailing empty one is still returned: "/" gives
  // "" and then nullopt.
  bool done_ = false;
};

// %XX decoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" is copied as it stands.
    // Output is not decoded again, so "%2541" ends as "%41".
    if (c == '%' && i + 2 < text.size()) {
      if (auto byte = hex_decode(text.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string_view HttpRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// Growing the vector can move the rows, which would leave the route pointer of an earlier Match
// dangling.
void RouteTable::add(RouteRow row) { routes_.push_back(std::move(row)); }

void RouteTable::add_rows(RouteRows rows) {
  for (RouteRow& row : rows) routes_.push_back(std::move(row));
}

namespace {

// Whether `path` fits the template, segment by segment, with the raw segments its parameters
// take added to `params`.
bool fits_template(std::string_view path_template, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  Segments pattern(path_template);
  Segments segments(path);
  while (true) {
    const auto want = pattern.next();
    const auto segment = segments.next();
    // Path and template must run out in the same round; otherwise one has a segment the other
    // lacks.
    if (!want || !segment) return !want && !segment;
    if (want->size() >= 2 && want->front() == '{' && want->back() == '}') {
      if (segment->empty()) return false;
      params.emplace_back(std::string(want->substr(1, want->size() - 2)), std::string(*segment));
    } else if (segment->find('%') == std::string_view::npos ? *segment != *want
                                                             : percent_decode(*segment, false) != *want) {
      return false;
    }
  }
}

}  // namespace

std::optional<RouteTable::Match> RouteTable::match(http::verb method, std::string_view path) const {
  if (!path.starts_with(scope_)) return std::nullopt;
  std::string_view rest = path.substr(scope_.size());
  // Keeps the scope to whole segments: with scope "/api", the path "/apix/a" leaves "x/a" and is
  // refused. It also guarantees the leading slash that Segments skips.
  if (!rest.starts_with('/')) return std::nullopt;
  Match found;
  for (const RouteRow& route : routes_) {
    if (route.method != method) continue;
    // A template that failed partway may have left parameters behind.
    found.raw_params.clear();
    if (fits_template(route.path_template, rest, found.raw_params)) {
      found.route = &route;
      return found;
    }
  }
  return std::nullopt;
}

std::vector<unsigned> route_statuses(http::status success, RouteCondition condition, std::string_view path_template,
                                     BodyKind body) {
  // For example, success 200 with IfMatch, a "{id}" in the path and a JSON body gives 200, 400,
  // 401, 404, 408, 412, 414, 431, 500, 501.
  std::vector<unsigned> statuses{static_cast<unsigned>(success), 400, 401, 414, 431, 500, 501};
  if (condition == RouteCondition::IfNoneMatch) statuses.push_back(304);
  if (condition == RouteCondition::IfMatch) statuses.push_back(412);
  if (path_template.find('{') != std::string_view::npos) statuses.push_back(404);
  if (body != BodyKind::None) statuses.push_back(408);
  std::sort(statuses.begin(), statuses.end());
  return statuses;
}

Result<std::string> percent_decode_segment(std::string_view segment) {
  std::string decoded = percent_decode(segment, false);
  // Checked after decoding, since the bytes of one character may arrive as separate escapes, such
  // as "%C3%A9".
  if (!is_valid_utf8(decoded)) return fail("invalid utf-8 sequence in path segment");
  return decoded;
}

Result<std::vector<std::pair<std::string, std::string>>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // After a trailing "&", start equals the size; that round finds an empty piece, skips it and
  // breaks.
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Cutting at the first "=" before decoding makes "a=b=c" the pair "a" and "b=c", and keeps
      // an encoded "=" inside its key.
      std::string key = percent_decode(piece.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
      // Form decoding never fails on bad bytes: they become U+FFFD, as form readers do.
      pairs.emplace_back(to_utf8_lossy(key), to_utf8_lossy(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// body_failure_outcome changes the status to 408 for a body that came too slowly, keeping this
// error body.
HttpResponse json_body_error_response(std::string_view detail) {
  return api_error_response(ApiErrorCode::Invalid, detail);
}

HttpResponse query_error_response(std::string_view message) {
  return api_error_response(ApiErrorCode::Invalid, "Query deserialize error: " + std::string(message));
}

HttpResponse path_error_response(std::string_view message) {
  return api_error_response(ApiErrorCode::Invalid, "Path deserialize error: " + std::string(message));
}

HttpResponse json_deserialize_error_response(std::string_view message) {
  return api_error_response(ApiErrorCode::Invalid, "Json deserialize error: " + std::string(message));
}

}  // namespace torvane::http
