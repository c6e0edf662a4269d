// The SSH area's commands: save_ssh_profiles (get_ssh_profiles is answered inline by the core).
#pragma once

#include "core/command_row.h"

namespace torvane {

class CredentialStore;
class SshProfileStore;

// A save puts the passwords in `keyring`.
CommandRows ssh_commands_rows(SshProfileStore& store, CredentialStore& keyring);

}  // namespace torvane
