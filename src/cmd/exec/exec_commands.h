// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;
struct ExecState;
class ChildProcesses;
struct IdentityState;
struct TrustState;

// The runs' child trees are kept in `children`; a run passes the run gate on `trust` first,
// whose streamed check counts the own certificate of `identity`.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children, TrustState& trust,
                               IdentityState& identity);

}  // namespace torvane
