// The page's commands over linked folders: listing, reading as text, finding by name, creating,
// renaming, moving, describing and deleting entries.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;

CommandRows folder_commands_rows(PathGate& gate);

}  // namespace torvane
