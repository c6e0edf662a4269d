// The page's commands over linked folders (names below a linked root): listing, finding by
// name, creating, renaming, moving, describing and deleting entries; and the loose delete of
// files picked anywhere.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;

CommandRows folder_commands_rows(PathGate& gate);

}  // namespace torvane
