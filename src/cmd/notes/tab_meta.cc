/*
 * Reads and writes the list of index entries through one table of fields, and looks up entries in
 * a list already read. Since parsing and serialising share the table, a key added there is both
 * accepted and written back.
 */
#include "cmd/notes/tab_meta.h"

#include "cmd/notes/notes_json.h"

namespace torvane {
namespace {

using json::field;
using json::Presence;

const json::RecordFields<TabMeta>& tab_meta_fields() {
  static const json::RecordFields<TabMeta> record_fields{
      .name = "TabMeta",
      .fields = {field("id", &TabMeta::id, Presence::Required),
                 field("title", &TabMeta::title, Presence::Required),
                 field("file_path", &TabMeta::file_path, Presence::Required),
                 field("group", &TabMeta::group),
                 field("color", &TabMeta::color),
                 field("category_id", &TabMeta::category_id),
                 field("type", &TabMeta::type),
                 field("shell_profile", &TabMeta::shell_profile)},
      .array_form = json::ArrayForm::Refused,
      .extras = &TabMeta::extras,
  };
  return record_fields;
}

}  // namespace

json::Read<TabMeta> read_tab_meta(const json::Node& node) { return json::read_record(node, tab_meta_fields()); }

json::Read<std::vector<TabMeta>> read_tab_metas(const json::Node& node) {
  return json::read_sequence(node, read_tab_meta);
}

json::Read<std::vector<TabMeta>> parse_session_index(std::string_view text) {
  auto node = TV_TRY(notes_json::read_text_node(text));
  return read_tab_metas(node);
}

std::string serialize_tab_metas(const std::vector<TabMeta>& list) {
  std::string out;
  json::append_records(out, list, tab_meta_fields());
  return out;
}

// Walks the list in order. With entries {a, "/x"} and {a, ""}, asking for "a" skips the first,
// which has a path, and returns the second. The pointer refers into `index`, so it must not be
// used after that vector changes or goes.
const TabMeta* visible_entry(const std::vector<TabMeta>& index, std::string_view id) {
  for (const TabMeta& entry : index) {
    if (shows_visible_note(entry, id)) return &entry;
  }
  return nullptr;
}

}  // namespace torvane
