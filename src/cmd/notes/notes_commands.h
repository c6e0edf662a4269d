// The page's commands of the notes store: load_session_index, save_session_index, load_tab,
// save_tab, save_tabs_bulk, delete_tab and prune_tab_files, over the application's notes lock.
#pragma once

#include "core/command_row.h"

namespace torvane {

class NotesLock;

CommandRows notes_commands_rows(NotesLock& notes);

}  // namespace torvane
