// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;
struct ExecState;
class ChildProcesses;
struct TrustState;

// The runs' child trees are kept in `children`; a run passes the run gate on `trust` first.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children, TrustState& trust);

}  // namespace torvane
