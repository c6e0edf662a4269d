// The page's command over the path grants: folder_forget_access.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;

CommandRows folder_access_commands_rows(PathGate& gate);

}  // namespace torvane
