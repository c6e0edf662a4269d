// The page's search commands over texts it holds and over its tabs.
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows find_commands_rows();

}  // namespace torvane
