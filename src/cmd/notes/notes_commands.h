// The page's commands of the notes store: load_session_index, save_session_index, load_tab,
// save_tab, save_tabs_bulk, delete_tab and prune_tab_files, over the process-wide notes lock.
#pragma once

#include "lib/dispatcher.h"

namespace torvane {

void register_notes_commands(Dispatcher& dispatcher);

}  // namespace torvane
