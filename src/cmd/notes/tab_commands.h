// The bodies of the page's session-index and tab commands, over a given notes lock (the
// application's in the running program). Each holds the lock only for the span it needs:
// parsing and serialising stay outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/notes_state.h"
#include "cmd/notes/session_tab.h"
#include "cmd/notes/tab_meta.h"
#include "util/error.h"

namespace torvane {

// Re-reads the index into the cache and answers it as JSON text. Fails only with a read the
// system refused ("read session index: {error}"), which leaves the file as it was.
Result<std::string> load_session_index(NotesLock& lock);
Result<void> save_session_index(NotesLock& lock, std::vector<TabMeta> index);

// The stored tab normalised as JSON text, or none when there is no file or it does not read as
// a SessionTab. Errors: the id message, a read failure, "stream did not contain valid UTF-8".
Result<std::optional<std::string>> load_tab(NotesLock& lock, std::string_view id);
Result<void> save_tab(NotesLock& lock, std::string_view id, const SessionTab& tab);
// Writes every entry it can under one hold of the lock; the error names each failed entry as
// "{id}: {message}", joined by "; ".
Result<void> save_tabs_bulk(NotesLock& lock, const std::vector<SaveTabRequest>& tabs);
Result<void> delete_tab(NotesLock& lock, std::string_view id);

// Removes tab files that the index does not name and that were last written at least ten
// minutes ago; answers how many went. In a run that found session_index.json missing or
// unreadable nothing is removed, and a tab file that a set-aside index names is never removed:
// an index that lost a tab is no sign that anyone let it go (lost_index.h). An index the
// system would not let be read removes nothing and is the error.
Result<std::uint64_t> prune_tab_files(NotesLock& lock);

}  // namespace torvane
