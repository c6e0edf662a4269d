// GET, POST and DELETE /etapi/notes/{id}/highlights: a note's highlights listed, the first free
// occurrence of a text on a prose line wrapped in a <mark> tag, and every highlight of a text
// unwrapped. Lines are cut at LF
// with their CRs kept, so the rest of the content stays byte for byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/etapi/notes_write/note_edits.h"
#include "cmd/etapi/server/server_state.h"
#include "lib/http/body_record.h"
#include "util/json_record.h"

namespace torvane::etapi {

struct HighlightReq {
  std::string text;
  std::optional<std::string> color;
};
const BodyRecord<HighlightReq>& highlight_req_body();
json::Read<HighlightReq> read_highlight_req(const json::Node& node);

// "#" and 3 to 8 hex digits, or 3 to 20 ASCII letters, and nothing else.
bool is_valid_highlight_color(std::string_view color);

// Each checks the If-Match first (`edit_visible_note`).
NoteOutcome add_highlight_body(NotesLock& lock, std::string_view id, const std::string& text,
                               const std::optional<std::string>& color,
                               const std::optional<IfMatch>& if_match = std::nullopt);
// The outcome's value is the count of highlights removed.
NoteOutcome remove_highlight_body(NotesLock& lock, std::string_view id, const std::string& text,
                                  const std::optional<IfMatch>& if_match = std::nullopt);

// [{"text","color","line"},…] of the <mark> tags on prose lines, or none without a visible note.
std::optional<std::string> list_highlights_body(NotesLock& lock, std::string_view id);

boost::asio::awaitable<HttpResponse> etapi_list_highlights_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_add_highlight_handler(EtapiRequest& request);
boost::asio::awaitable<HttpResponse> etapi_remove_highlight_handler(EtapiRequest& request);

}  // namespace torvane::etapi
