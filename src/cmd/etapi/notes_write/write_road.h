// What every agent route that changes notes shares: the change event for the page, the
// mapping of a body's outcome to an answer, and the look-up of the one note a body edits.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "cmd/etapi/server/http_types.h"
#include "cmd/notes/note_file.h"
#include "cmd/notes/notes_state.h"
#include "util/json.h"

namespace torvane {
class Shell;
}

namespace torvane::etapi {

inline constexpr std::string_view kNoteChangedEvent = "etapi-note-changed";

// {"id":…,"action":…} to every page. Never fails and never waits; without a shell, or when
// no page hears it, the event is dropped.
void emit_note_changed(Shell* app, std::string_view id, std::string_view action);

struct NoteNotFound {};
struct NoteRefusal {
  std::string text;
};
// A body's end: a value (200), no visible note (404), a refusal (400), or an answer built
// already (passed on as it is).
using NoteOutcome = std::variant<json::Value, NoteNotFound, NoteRefusal, HttpResponse>;

HttpResponse note_result_response(NoteOutcome outcome);

// Finds the addressed note under the lock (the id checked first, without it): the first entry
// with that id and an empty `file_path`, and its tab file. `edit(state, note)` gets a copy of
// the note; a body that changes it writes it back within the same hold of the lock.
template <class F>
NoteOutcome edit_visible_note(NotesLock& lock, std::string_view id, F&& edit);

// The index entry an agent sees for the id (first with an empty `file_path`), or none.
const TabMeta* visible_entry(NotesState& state, std::string_view id);

bool valid_note_id(std::string_view id);
const NoteFile* load_visible_note_file(NotesState& state, std::string_view id);

template <class F>
NoteOutcome edit_visible_note(NotesLock& lock, std::string_view id, F&& edit) {
  if (!valid_note_id(id)) return NoteNotFound{};
  return lock.with_lock([&](NotesState& state) -> NoteOutcome {
    const NoteFile* stored = load_visible_note_file(state, id);
    if (stored == nullptr) return NoteNotFound{};
    NoteFile note = *stored;
    return edit(state, note);
  });
}

}  // namespace torvane::etapi
