#include "cmd/ssh/ssh_terminal.h"

#include <string_view>

#include "cmd/ssh/ssh_guards.h"

namespace torvane {
namespace {

// True when ssh reads `path` as written both as an option's value (split at white space and
// quotes, "#" ending it) and as a file name (a leading "~", "%" tokens and "${NAME}" expanded).
bool ssh_reads_as_written(std::string_view path) {
  if (path.starts_with('~')) return false;
  for (const unsigned char c : path) {
    if (c <= ' ' || c == 0x7F || c == '%' || c == '$' || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  }
  return true;
}

// The one way a file reaches the ssh command line: as `option` (-o KEY=VALUE form), with the path
// itself when ssh reads it as written, else with a reference to `variable`, which is set to the
// path in the child's environment (ssh expands "${NAME}" once and takes its value as it stands).
// The names keep clear of the "TORVANE_" prefix, which a child's environment never carries.
void add_file_option(TerminalProgram& program, std::string_view option, std::string_view variable,
                     const std::string& path) {
  std::string value;
  if (ssh_reads_as_written(path)) {
    value = path;
  } else {
    value = "${" + std::string(variable) + "}";
    program.env.emplace_back(variable, path);
  }
  program.argv.insert(program.argv.end(), {"-o", std::string(option) + "=" + value});
}

}  // namespace

TerminalProgram ssh_terminal_program(const HomeFolder& home, const SshProfile& profile) {
  TerminalProgram program{{"ssh"}, {}};
  std::vector<std::string>& argv = program.argv;
  if (profile.port != 22) argv.insert(argv.end(), {"-p", std::to_string(profile.port)});
  if (!profile.identity_file.empty()) {
    const std::string identity = expand_home(home, profile.identity_file);
    // -i names the file as it is stat()ed, then ssh expands it once more when it reads the key.
    if (ssh_reads_as_written(identity)) {
      argv.insert(argv.end(), {"-i", identity});
    } else {
      add_file_option(program, "IdentityFile", "SSH_TERMINAL_IDENTITY_FILE", identity);
    }
  }
  if (profile.auth_type.kind() == SshAuth::Cert && !profile.cert_file.empty()) {
    add_file_option(program, "CertificateFile", "SSH_TERMINAL_CERTIFICATE_FILE", expand_home(home, profile.cert_file));
  }
  for (auto& flag : split_flags(profile.ssh_flags)) argv.push_back(std::move(flag));
  argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10"});
  // Host keys are ssh's own to find: the files the user's configuration names, else its
  // defaults (~/.ssh/known_hosts, /etc/ssh/ssh_known_hosts and their "2" companions).
  if (!profile.user.empty()) argv.insert(argv.end(), {"-l", profile.user});
  argv.insert(argv.end(), {"--", profile.host});
  return program;
}

Result<TerminalProgram> remote_terminal_command(const HomeFolder& home, const SshProfile& profile) {
  if (profile.auth_type.is_cloud()) return TerminalProgram{TV_TRY(cloud_command(home, profile, std::nullopt)), {}};
  TV_TRY(validate_ssh_profile(profile));
  return ssh_terminal_program(home, profile);
}

}  // namespace torvane
