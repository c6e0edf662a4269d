// The page's command over the path grants: folder_forget_access.
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows folder_access_commands_rows();

}  // namespace torvane
