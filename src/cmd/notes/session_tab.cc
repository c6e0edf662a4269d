/*
 * Converts the page's tabs between JSON and structs. Text is first parsed into a node, which is
 * then read against a static table of fields; writing a tab walks the same table, so both
 * directions agree on its keys and their order.
 */
#include "cmd/notes/session_tab.h"

#include "cmd/notes/notes_json.h"

namespace torvane {
namespace {

using json::field;
using json::Presence;

const json::RecordFields<SessionTab>& session_tab_fields() {
  static const json::RecordFields<SessionTab> record_fields = tab_fields<SessionTab>("SessionTab", TabForm::Page);
  return record_fields;
}

const json::RecordFields<SaveTabRequest>& save_tab_request_fields() {
  // The order of the two fields is also that of the array form [id, tab], so swapping them would
  // change which arrays are accepted.
  static const json::RecordFields<SaveTabRequest> record_fields{
      .name = "SaveTabRequest",
      .fields = {field("id", &SaveTabRequest::id, Presence::Required),
                 field("tab", &SaveTabRequest::tab, Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
  };
  return record_fields;
}

}  // namespace

json::Read<SessionTab> read_session_tab(const json::Node& node) {
  return json::read_record(node, session_tab_fields());
}

json::Read<SessionTab> parse_session_tab(std::string_view text) {
  auto node = TV_TRY(notes_json::read_text_node(text));
  return read_session_tab(node);
}

json::Read<SaveTabRequest> read_save_tab_request(const json::Node& node) {
  return json::read_record(node, save_tab_request_fields());
}

std::string serialize_session_tab(const SessionTab& tab) { return json::record_text(tab, session_tab_fields()); }

}  // namespace torvane
