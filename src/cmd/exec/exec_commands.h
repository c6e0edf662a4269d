// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

class HomeFolder;
class SettingsStore;
struct ExecState;
class ChildProcesses;
struct IdentityState;
struct NameLookups;
struct TrustState;

// The runs' child trees are kept in `children`; a run passes the run gate on `trust` first,
// whose streamed check counts the own certificate of `identity`; an SSH run's name lookup runs
// on `lookups`, its "~/" paths and known_hosts file below `home`.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children, TrustState& trust,
                               IdentityState& identity, NameLookups& lookups, const HomeFolder& home);

}  // namespace torvane
