// The SSH area's commands: save_ssh_profiles (get_ssh_profiles is answered inline by the core).
#pragma once

#include "core/command_row.h"

namespace torvane {

class SshProfileStore;

CommandRows ssh_commands_rows(SshProfileStore& store);

}  // namespace torvane
