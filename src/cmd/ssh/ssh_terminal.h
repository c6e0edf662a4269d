// The program and arguments of a remote terminal: the system ssh program for a direct host, the
// cloud tool's own command for an AWS or gcloud bastion.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/ssh/ssh_profile.h"
#include "core/home_folder.h"
#include "util/error.h"

namespace torvane {

// What a remote terminal starts: the program and its arguments, and the variables set in its
// environment on top of the inherited ones.
struct TerminalProgram {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};

// The system ssh program for a direct profile (already checked): port, identity, certificate
// (kind "cert" only), the profile's own flags, the fixed options (none about known_hosts files:
// ssh reads those the user's configuration and the system name), user, "--", host. ssh expands "%" tokens, "${NAME}" and a leading "~" in the
// files it is given and splits an option's value at white space and quotes: a path it would read
// otherwise than written reaches it through a variable of `env`, whose value it takes as it is.
// "~/" in the key and certificate paths is below `home`.
TerminalProgram ssh_terminal_program(const HomeFolder& home, const SshProfile& profile);

// The program of a remote terminal: the cloud tool for "aws" and "gcloud", else ssh.
Result<TerminalProgram> remote_terminal_command(const HomeFolder& home, const SshProfile& profile);

}  // namespace torvane
