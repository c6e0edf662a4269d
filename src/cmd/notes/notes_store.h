// Tab files in the data folder's "tabs" folder and the tab cache that keeps them parsed for the
// agent interface. Every id is checked before it becomes part of a path, so nothing but the
// tab id bytes ever reaches a file name. Functions taking `NotesState&` run with the notes
// lock held (see notes_state.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/note_file.h"
#include "cmd/notes/note_view.h"
#include "cmd/notes/notes_state.h"
#include "cmd/notes/session_tab.h"
#include "util/error.h"

namespace torvane {

// The data folder's "tabs" folder.
DataFolder tabs_folder(const DataFolder& folder);

// "{id}.json", the id's file in the tabs folder, or the id check's message.
Result<std::string> tab_file_name(std::string_view id);

// Where the id's tab file is, for a key or a message; never a way to the file. Creates nothing.
Result<std::filesystem::path> tab_file_path(const DataFolder& folder, std::string_view id);

// The whole text of the id's tab file; none when the file (or the folder) does not exist or is
// damaged (not a regular file, not this user's). Errors: the id message, the system's text of
// a read it refused, "stream did not contain valid UTF-8". Takes no lock and leaves the tab cache alone; callers hold the lock.
Result<std::optional<std::string>> read_stored_tab_file(const NotesState& state, std::string_view id);

// The cached note of the id, parsing the file on first use; nullptr for an invalid id (nothing
// cached) or an id without a readable file (remembered as such). The pointer lasts while the
// lock is held and the id's entry is not changed by another call of this module.
const NoteFile* load_note_file(NotesState& state, std::string_view id);
// The same, save that a read the system refused is its error (with nothing cached), so that a
// note is never taken for missing while its file could not be read.
Result<const NoteFile*> read_note_file(NotesState& state, std::string_view id);

// Writes the bytes as the id's tab file. The id's cache entry and the warm flag are dropped
// before the write, so even a failed write makes the next load read the disk. A file there that
// the reader of `replaces` does not take (the page's for the page's saves, the agent
// interface's for its writes) is set aside as "{id}.json.bad-{unix time}" first: that writer
// never saw what it held. Errors: the id message, "create tabs dir: {error}" (nothing changed),
// "write tab {id}: {error}".
Result<void> write_tab_file(NotesState& state, std::string_view id, std::string_view bytes,
                            TabForm replaces = TabForm::File);

// The same for the page's tab, which the page's reader takes as written: a later save over
// that file, unchanged on disk, does not read it again.
Result<void> write_session_tab_file(NotesState& state, std::string_view id, const SessionTab& tab);

// `failure` as it is when `put_back` (the undoing of a write that failed half-way) worked, else
// with "; putting the note back failed: {error}" after it, so that a failed request never
// hides a half-changed note.
Error with_put_back(const Error& failure, const Result<void>& put_back);

// Writes the note by `note_file_text` and, once written, caches it under the id; a later
// write over that file, unchanged on disk, does not read it again.
Result<void> store_note_file(NotesState& state, std::string_view id, NoteFile note);

// Removes the id's tab file: true when removed, false when there was none. In both cases the
// id leaves the tab cache and `agent_created_tab_ids`. Any other failure gives the system's
// text alone and changes nothing, since the tab is still there. The warm flag is left alone:
// a search counts an id without an entry as having no file.
Result<bool> delete_tab_file(NotesState& state, std::string_view id);

// One generation of the session index with the note of each entry, for work too long to do
// under the lock (searches). Index and notes are shared, not copied, and stay as they were
// however the store changes afterwards.
struct NoteSnapshot {
  std::shared_ptr<const std::vector<TabMeta>> index;  // never null
  std::vector<std::shared_ptr<const SharedNote>> notes;  // notes[i] is index[i]'s; null without a readable file
};

// The lock is held only to fill the cache (reading the tab files it lacks, unless the warm
// flag says none is missing) and to copy one pointer per entry, or only one pointer when
// nothing has held the lock alone since the last snapshot. Never null.
std::shared_ptr<const NoteSnapshot> snapshot_notes(NotesLock& lock);

// The agent interface's change of a note's title and text. None when the id is invalid (the
// lock is then not taken), when no index entry with that id has an empty `file_path`, or when
// the note has no readable file. The tab file is rewritten even with neither change; a new
// title also goes into the first index entry of the id and the index is written. Errors are
// those of `store_note_file` and `write_session_index`.
Result<std::optional<NoteView>> store_note_file(NotesLock& lock, std::string_view id,
                                                std::optional<std::string> title,
                                                std::optional<std::string> content);

}  // namespace torvane
