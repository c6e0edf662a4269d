// The page's commands over the per-file notes: file_notes_load, file_notes_save,
// file_notes_move and file_notes_delete.
#pragma once

#include "lib/dispatcher.h"

namespace torvane {

void register_file_notes_commands(Dispatcher& dispatcher);

}  // namespace torvane
