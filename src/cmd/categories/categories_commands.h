// The page's commands over categories.json: load_categories and save_categories.
#pragma once

#include "lib/dispatcher.h"

namespace torvane {

void register_categories_commands(Dispatcher& dispatcher);

}  // namespace torvane
