// What every agent route that changes notes shares: the change event for the page, the
// mapping of a body's outcome to an answer, and the look-up of the one note a body edits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/etapi/http_words.h"
#include "cmd/notes/note_file.h"
#include "cmd/notes/notes_state.h"
#include "lib/http/if_match.h"
#include "lib/http/http_types.h"
#include "util/error.h"
#include "util/json.h"

namespace torvane {
class ShellOutlet;
}

namespace torvane::etapi {

inline constexpr std::string_view kNoteChangedEvent = "etapi-note-changed";

// {"id":…,"action":…} to every page. Never fails and never waits; without an outlet, once it
// is closed, or when no page hears it, the event is dropped.
void emit_note_changed(const std::shared_ptr<ShellOutlet>& app, std::string_view id, std::string_view action);

// Why a body ended without a value, as its error's kind: no visible note (404 "not found"), a
// refusal (400 with its text), a store that failed (500 with its text), or an If-Match that
// does not hold (412).
enum class NoteFailure { NotFound = 1, Refused, StoreFailed, PreconditionFailed };
std::unexpected<Error> note_not_found();
std::unexpected<Error> note_refused(std::string text);
std::unexpected<Error> note_store_failed(Error error);

// The agent's If-Match against the note as it is now (`current`: none when there is no such
// note), checked under the same hold of the lock as the change it guards, so of two writers
// holding one tag only the first can change the note. Without a condition it always passes:
// the last write wins.
Result<void> check_if_match(const std::optional<IfMatch>& condition, const NoteFile* current);

// Writes an edited (or new) note as its tab file. Every route that stores a note goes through
// here, so a failure is always the store's: 500 "internal" with the store's text.
Result<void> store_edited_note(NotesState& state, std::string_view id, NoteFile note);

// A body's end: a value (200) or its failure.
using NoteOutcome = Result<json::Value>;

HttpResponse note_result_response(NoteOutcome outcome);
// The answer to a body's failure: its kind's code with its text.
HttpResponse note_failure_response(const Error& failure);

// Finds the addressed note under the lock (the id checked first, without it): the first entry
// with that id and an empty `file_path`, and its tab file, and checks the If-Match against
// it. `edit(state, note)` gets a copy of the note; a body that changes it writes it back
// (`store_edited_note`) within the same hold of the lock.
template <class F>
NoteOutcome edit_visible_note(NotesLock& lock, std::string_view id, const std::optional<IfMatch>& if_match, F&& edit);

bool valid_note_id(std::string_view id);
const NoteFile* load_visible_note_file(NotesState& state, std::string_view id);

template <class F>
NoteOutcome edit_visible_note(NotesLock& lock, std::string_view id, const std::optional<IfMatch>& if_match, F&& edit) {
  if (!valid_note_id(id)) {
    TV_TRY(check_if_match(if_match, nullptr));
    return note_not_found();
  }
  return lock.with_lock([&](NotesState& state) -> NoteOutcome {
    const NoteFile* stored = load_visible_note_file(state, id);
    TV_TRY(check_if_match(if_match, stored));
    if (stored == nullptr) return note_not_found();
    NoteFile note = *stored;
    return edit(state, note);
  });
}

}  // namespace torvane::etapi
