#include "cmd/notes/note_file.h"

#include "cmd/notes/notes_json.h"

namespace torvane {
namespace {

using json::field;
using json::Presence;

const json::RecordFields<NoteFile>& note_file_fields() {
  static const json::RecordFields<NoteFile> record_fields{
      .name = "NoteFile",
      .fields = {field("title", &NoteFile::title, Presence::Required),
                 field("content", &NoteFile::content, Presence::Required),
                 field("file_path", &NoteFile::file_path),
                 field("is_dirty", &NoteFile::is_dirty),
                 field("group", &NoteFile::group),
                 field("color", &NoteFile::color),
                 field("threads", &NoteFile::threads),
                 field("highlights", &NoteFile::highlights),
                 field("images", &NoteFile::images)},
      .array_form = json::ArrayForm::Refused,
  };
  return record_fields;
}

}  // namespace

json::Read<NoteFile> parse_note_file(std::string_view text) {
  auto node = TV_TRY(notes_json::read_text_node(text));
  json::Value extras;
  auto note = json::read_record(node, note_file_fields(), &extras);
  if (!note) return note;
  note->extras = notes_json::extras_map(extras);
  return note;
}

std::string write_note_file(const NoteFile& note) {
  std::string out = "{";
  notes_json::append_tab_head(out, note);
  notes_json::append_value(out, "threads", json::Value(note.threads));
  out += ',';
  notes_json::append_value(out, "highlights", json::Value(note.highlights));
  out += ',';
  notes_json::append_key(out, "images");
  notes_json::append_images(out, note.images);
  notes_json::append_extras(out, note.extras);
  out += '}';
  return out;
}

}  // namespace torvane
