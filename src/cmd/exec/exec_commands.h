// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SettingsStore;
struct ExecState;
class ChildProcesses;
struct NameLookups;

// The runs' child trees are kept in `children`; an SSH run's name lookup runs on `lookups`.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children,
                               NameLookups& lookups);

}  // namespace torvane
