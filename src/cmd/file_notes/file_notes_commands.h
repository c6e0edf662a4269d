// The page's commands over the per-file notes: file_notes_load, file_notes_save,
// file_notes_move and file_notes_delete.
#pragma once

#include "core/command_row.h"

namespace torvane {

struct FileNotesState;

CommandRows file_notes_commands_rows(FileNotesState& state);

}  // namespace torvane
