// The If-Match precondition of a request (RFC 9110 §13.1.1): a client that sends it asks that
// the change is made only to the representation it has seen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http_types.h"

namespace torvane::http {

struct IfMatch {
  bool any = false;               // "*": any current representation
  std::vector<std::string> tags;  // strong entity tags with their quotes, as sent
  bool unreadable = false;        // a value that is no list of entity tags: matches nothing
};

// Every If-Match line of the head, as one list; none without one.
std::optional<IfMatch> read_if_match(const HttpRequestHead& head);

// Whether the condition holds for the current tag (none: no current representation). Tags are
// compared strongly, so a weak tag never matches; an unreadable value never holds, so a change
// is never made on a condition the server could not read.
bool if_match_holds(const IfMatch& condition, std::optional<std::string_view> current_etag);

}  // namespace torvane::http
