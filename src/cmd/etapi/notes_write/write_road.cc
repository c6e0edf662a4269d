/*
 * Serves the end of a note-changing route: turns a body's outcome into one HTTP answer, sends the
 * page its change event, and finds the note an agent may edit. A note is addressable only through
 * an index entry with no file path, and its tab file is loaded after that entry is found. The
 * look-ups work on NotesState, so the pointers they return are for use while the notes lock is
 * held.
 */
#include "cmd/etapi/notes_write/write_road.h"

#include "cmd/etapi/server/api_error.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "platform/shell/shell.h"
#include "util/id.h"
#include "util/json_append.h"

namespace torvane::etapi {

void emit_note_changed(Shell* app, std::string_view id, std::string_view action) {
  if (app == nullptr) return;
  struct NoteChanged {
    std::string_view id;
    std::string_view action;
  };
  static const json::OutFields<NoteChanged> fields{
      .fields = {json::out_field("id", &NoteChanged::id), json::out_field("action", &NoteChanged::action)},
  };
  std::string payload = json::record_text(NoteChanged{id, action}, fields);
  // A page that is closed or gone misses the event; the write it reports stands either way.
  (void)app->emit(kNoteChangedEvent, std::move(payload));
}

HttpResponse note_result_response(NoteOutcome outcome) {
  struct Visitor {
    HttpResponse operator()(json::Value& value) { return json_response(json::write_compact(value)); }
    HttpResponse operator()(NoteNotFound&) { return api_error_response(ApiErrorCode::NotFound, "not found"); }
    HttpResponse operator()(NoteRefusal& refusal) { return api_error_response(ApiErrorCode::Invalid, refusal.text); }
    // `outcome` is the function's own copy, so the built answer can be moved out of the variant.
    HttpResponse operator()(HttpResponse& answer) { return std::move(answer); }
  };
  return std::visit(Visitor{}, outcome);
}

const TabMeta* visible_entry(NotesState& state, std::string_view id) {
  for (const TabMeta& entry : cached_session_index(state)) {
    // An entry with the same id that shows a file is passed over, and the search goes on to a
    // later one.
    if (entry.id == id && entry.file_path.empty()) return &entry;
  }
  return nullptr;
}

bool valid_note_id(std::string_view id) { return validate_id(id).has_value(); }

const NoteFile* load_visible_note_file(NotesState& state, std::string_view id) {
  if (visible_entry(state, id) == nullptr) return nullptr;
  return load_note_file(state, id);
}

}  // namespace torvane::etapi
