// The commands the dispatcher answers itself, and saving the settings.
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows core_commands_rows();

}  // namespace torvane
