// The page's settings commands: `get_settings`, `save_settings` and `runner_defaults`.
#pragma once

#include "core/command_row.h"

namespace torvane {

class CredentialStore;
class SettingsStore;

// A save puts the agent token in `keyring`.
CommandRows settings_commands_rows(SettingsStore& settings, CredentialStore& keyring);

}  // namespace torvane
