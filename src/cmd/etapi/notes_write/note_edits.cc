/*
 * Gives the note-changing routes one path from a body's result to the page and to the client.
 * Failures are made here with a NoteFailure kind, travel up as errors, and turn into an HTTP
 * status at the very end. The note look-up works on NotesState, so it belongs inside the notes
 * lock.
 */
#include "cmd/etapi/notes_write/note_edits.h"

#include "cmd/etapi/notes_read/visible_note.h"
#include "cmd/etapi/server/etapi_app.h"
#include "cmd/notes/notes_store.h"
#include "cmd/notes/session_index.h"
#include "core/shell_outlet.h"
#include "lib/http/api_error.h"
#include "util/id.h"
#include "util/json_append.h"

namespace torvane::etapi {

void emit_note_changed(const std::shared_ptr<ShellOutlet>& app, std::string_view id, std::string_view action) {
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

std::unexpected<Error> note_not_found() { return fail_kind(NoteFailure::NotFound, Error::text("not found")); }
std::unexpected<Error> note_refused(std::string text) {
  return fail_kind(NoteFailure::Refused, Error::text(std::move(text)));
}
std::unexpected<Error> note_store_failed(Error error) { return fail_kind(NoteFailure::StoreFailed, std::move(error)); }

// A missing note fails any condition, whatever tag it names, so a caller that runs this before its
// own not-found check answers 412 rather than 404 when an If-Match was sent.
Result<void> check_if_match(const std::optional<IfMatch>& condition, const NoteFile* current) {
  if (!condition) return {};
  if (current == nullptr) {
    return fail_kind(NoteFailure::PreconditionFailed,
                     Error::text("precondition failed: there is no such note for If-Match to match; nothing changed"));
  }
  // The tag is computed from the content alone, so a change of title or group leaves an earlier
  // tag matching.
  const std::string etag = note_etag(current->content);
  if (if_match_holds(*condition, etag)) return {};
  return fail_kind(NoteFailure::PreconditionFailed,
                   Error::text("precondition failed: the note changed since the If-Match tag (its ETag is now " +
                               etag + "); nothing changed"));
}

Result<void> store_edited_note(NotesState& state, std::string_view id, NoteFile note) {
  if (auto written = store_note_file(state, id, std::move(note)); !written) return note_store_failed(std::move(written.error()));
  return {};
}

HttpResponse note_result_response(NoteOutcome outcome) {
  if (outcome) return json_response(json::write_compact(*outcome));
  return note_failure_response(outcome.error());
}

HttpResponse note_failure_response(const Error& failure) {
  if (failure.is(NoteFailure::NotFound)) return api_error_response(ApiErrorCode::NotFound, failure.message);
  if (failure.is(NoteFailure::StoreFailed)) return api_error_response(ApiErrorCode::Internal, failure.message);
  if (failure.is(NoteFailure::PreconditionFailed)) {
    return api_error_response(ApiErrorCode::PreconditionFailed, failure.message);
  }
  // Refused ends here, and so does an error raised without one of the kinds above, such as a plain
  // validation message: both answer as invalid input.
  return api_error_response(ApiErrorCode::Invalid, failure.message);
}

bool valid_note_id(std::string_view id) { return validate_id(id).has_value(); }

// The index is asked first, so a tab file without a visible entry counts as no note. Callers must
// test the pointer for null.
const NoteFile* load_visible_note_file(NotesState& state, std::string_view id) {
  if (visible_entry(cached_session_index(state), id) == nullptr) return nullptr;
  return load_note_file(state, id);
}

}  // namespace torvane::etapi
