// What keeps the tab files when session_index.json was lost. A read that finds the file missing
// or unreadable shows no tabs, so what the page or an agent saves after it leaves out tabs that
// no one let go; a prune against it would remove them. The first such read of a run marks the
// run, in which nothing is pruned, and keeps beside the index a copy naming every tab file
// present but those this run wrote ("session_index.json.bad-{unix time}", the name a damaged
// index is set aside under);
// the prune of every later run keeps each tab file that a set-aside copy names.
#pragma once

#include <string>
#include <unordered_set>

#include "cmd/notes/notes_state.h"
#include "cmd/notes/session_index.h"

namespace torvane {

// Records what a read of the index file found. The first read of a run that did not read it
// whole marks the run (`index_lost_this_run`) and keeps the copy naming the tab files; a tabs
// folder that cannot be listed is the error ("list tab files: ..."), and nothing is marked.
Result<void> note_index_read(NotesState& state, IndexFileState found);

// The tab ids that any set-aside copy of the index names: every quoted run of tab id bytes in
// it, so that a copy cut short or broken anywhere still names the tabs it reaches.
// A data folder that cannot be listed is the error.
Result<std::unordered_set<std::string>> ids_named_by_set_aside_indexes(const DataFolder& folder);

}  // namespace torvane
