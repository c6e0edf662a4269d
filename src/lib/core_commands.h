// The commands the dispatcher answers itself, and saving the settings.
#pragma once

#include "lib/dispatcher.h"

namespace torvane {

void register_core_commands(Dispatcher& dispatcher);

}  // namespace torvane
