/*
 * Checks the encoding before parsing, so bad bytes get their own message rather than a parse
 * error.
 */
#include "cmd/notes/notes_json.h"

#include "util/unicode.h"

namespace torvane::notes_json {

json::Read<json::Node> read_text_node(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error::text("stream did not contain valid UTF-8"));
  }
  return json::read_node(text);
}

}  // namespace torvane::notes_json
