/*
 * Collects the If-Match lines of a head into one condition and tests it against a current tag.
 * Each line is cut from the front, tag by tag, and adds to the same record, so one malformed line
 * spoils the whole condition.
 */
#include "lib/http/if_match.h"

#include "lib/http/http_syntax.h"

namespace torvane::http {
namespace {

// etagc: "!" / %x23-7E / obs-text.
bool is_etag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

// Takes one entity tag off the front of `rest`: true when it is well formed; `strong` says
// whether it was strong, `tag` holds it with its quotes.
bool take_entity_tag(std::string_view& rest, bool& strong, std::string_view& tag) {
  // The prefix is case-sensitive; a lowercase "w/" stays in place and fails the quote check below.
  strong = !rest.starts_with("W/");
  if (!strong) rest.remove_prefix(2);
  if (!rest.starts_with('"')) return false;
  const std::size_t close = rest.find('"', 1);
  if (close == std::string_view::npos) return false;
  for (char c : rest.substr(1, close - 1)) {
    if (!is_etag_char(static_cast<unsigned char>(c))) return false;
  }
  tag = rest.substr(0, close + 1);
  rest.remove_prefix(close + 1);
  return true;
}

// For `"a", W/"b"` only `"a"` is stored: the weak tag is checked for form, then dropped. A "*"
// counts only as the whole line; beside other elements it makes the condition unreadable.
void add_line(IfMatch& condition, std::string_view value) {
  std::string_view rest = trim_http_ows(value);
  if (rest == "*") {
    condition.any = true;
    return;
  }
  while (true) {
    rest = trim_http_ows(rest);
    if (rest.empty()) return;
    if (rest.front() == ',') {  // empty list elements count for nothing
      rest.remove_prefix(1);
      continue;
    }
    bool strong = false;
    std::string_view tag;
    if (!take_entity_tag(rest, strong, tag)) {
      condition.unreadable = true;
      return;
    }
    if (strong) condition.tags.emplace_back(tag);
    rest = trim_http_ows(rest);
    if (!rest.empty() && rest.front() != ',') {
      condition.unreadable = true;
      return;
    }
  }
}

}  // namespace

// A header with an empty value still yields a condition, one with no tags, which never holds; that
// differs from no header at all.
std::optional<IfMatch> read_if_match(const HttpRequestHead& head) {
  std::optional<IfMatch> condition;
  for (const auto& field : head) {
    if (field.name() != http::field::if_match) continue;
    if (!condition) condition.emplace();
    add_line(*condition, field.value());
  }
  return condition;
}

bool if_match_holds(const IfMatch& condition, std::optional<std::string_view> current_etag) {
  // Tested before `any`, so a "*" on one line cannot rescue a malformed other line.
  if (condition.unreadable || !current_etag) return false;
  if (condition.any) return true;
  for (const std::string& tag : condition.tags) {
    if (tag == *current_etag) return true;
  }
  return false;
}

}  // namespace torvane::http
