// The page's commands over categories.json: load_categories and save_categories.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;

CommandRows categories_commands_rows(PathGate& gate);

}  // namespace torvane
