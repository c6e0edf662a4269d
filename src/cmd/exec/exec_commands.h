// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;
struct ExecState;
class ChildProcesses;

// The runs' child trees are kept in `children`.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children);

}  // namespace torvane
