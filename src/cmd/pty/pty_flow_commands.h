// The page's acknowledgement of terminal output it has drawn: `pty_ack`.
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows pty_flow_commands_rows();

}  // namespace torvane
