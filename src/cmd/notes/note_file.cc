/*
 * Reads and writes a tab file's text through one field table, built on first use, so both
 * directions share the same keys.
 */
#include "cmd/notes/note_file.h"

#include "cmd/notes/notes_json.h"

namespace torvane {
namespace {

const json::RecordFields<NoteFile>& note_file_fields() {
  static const json::RecordFields<NoteFile> record_fields = tab_fields<NoteFile>("NoteFile", TabForm::File);
  return record_fields;
}

}  // namespace

json::Read<NoteFile> parse_note_file(std::string_view text) {
  // Text that cannot be read as a node returns its error here.
  auto node = TV_TRY(notes_json::read_text_node(text));
  return json::read_record(node, note_file_fields());
}

std::string note_file_text(const NoteFile& note) { return json::record_text(note, note_file_fields()); }

}  // namespace torvane
