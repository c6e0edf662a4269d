// The page's commands over categories.json: load_categories and save_categories.
#pragma once

#include "core/command_row.h"

namespace torvane {

class PathGate;
struct CategoriesState;

CommandRows categories_commands_rows(PathGate& gate, const CategoriesState& categories);

}  // namespace torvane
