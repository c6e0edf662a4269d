// The page's search commands over texts it holds and over its tabs.
#pragma once

#include "cmd/find/tab_search.h"
#include "core/command_row.h"

namespace torvane {

CommandRows find_commands_rows(FindState& state, const TabSources& sources);

}  // namespace torvane
