// The SSH area's commands: save_ssh_profiles (get_ssh_profiles is answered inline by the core).
#pragma once

#include "core/command_row.h"

namespace torvane {

CommandRows ssh_commands_rows();

}  // namespace torvane
