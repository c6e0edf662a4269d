// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;
struct ExecState;

CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs);

}  // namespace torvane
