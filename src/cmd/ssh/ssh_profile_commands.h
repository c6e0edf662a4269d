// The page's reading of the saved SSH profiles: `get_ssh_profiles`.
#pragma once

#include "core/command_row.h"

namespace torvane {

class SshProfileStore;

CommandRows ssh_profile_commands_rows(SshProfileStore& profiles);

}  // namespace torvane
