// The page's settings commands: `get_settings`, `save_settings` and `runner_defaults`.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;

CommandRows settings_commands_rows(SettingsStore& settings);

}  // namespace torvane
