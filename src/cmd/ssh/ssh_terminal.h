// The program and arguments of a remote terminal (the system ssh program for a direct host, the
// cloud tool's own command for an AWS or gcloud bastion), and what must exist before it starts.
#pragma once

#include <string>
#include <vector>

#include "cmd/ssh/ssh_profile.h"
#include "util/error.h"

namespace torvane {

// The system ssh program's arguments for a direct profile (already checked): port, identity,
// certificate (kind "cert" only), the profile's own flags, the fixed options (the own client's
// known_hosts file among them), user, "--", host.
std::vector<std::string> ssh_terminal_argv(const SshProfile& profile);

// The program and arguments of a remote terminal: the cloud tool for "aws" and "gcloud", else ssh.
Result<std::vector<std::string>> remote_terminal_argv(const SshProfile& profile);

// Before a direct profile's terminal starts: ssh records a new host only in a folder that
// exists, so the own client's known_hosts folder is made, as the own client makes it. A failure
// leaves ssh to report it.
void prepare_remote_terminal(const SshProfile& profile);

}  // namespace torvane
