// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;
struct ExecState;
class ChildProcesses;
struct IdentityState;

// The runs' child trees are kept in `children`; a streamed run's trust check counts the own
// certificate of `identity`.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children,
                               IdentityState& identity);

}  // namespace torvane
