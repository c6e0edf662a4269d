// The page's command over the path grants: folder_forget_access.
#pragma once

#include "lib/dispatcher.h"

namespace torvane {

void register_folder_access_commands(Dispatcher& dispatcher);

}  // namespace torvane
