// The run commands of the page.
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows exec_commands_rows();

}  // namespace torvane
