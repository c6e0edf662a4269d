#include "cmd/ssh/ssh_terminal.h"

#include <filesystem>

#include "cmd/ssh/known_hosts.h"
#include "cmd/ssh/ssh_guards.h"
#include "core/data_files.h"

namespace torvane {
namespace {

// ssh reads its option value as one word in double quotes (a home folder may hold spaces), with
// backslash escapes, and expands "%" tokens in it.
std::string ssh_option_path(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::vector<std::string> ssh_terminal_argv(const SshProfile& profile) {
  std::vector<std::string> argv{"ssh"};
  if (profile.port != 22) argv.insert(argv.end(), {"-p", std::to_string(profile.port)});
  if (!profile.identity_file.empty()) argv.insert(argv.end(), {"-i", expand_home(profile.identity_file)});
  if (profile.auth_type.kind() == SshAuth::Cert && !profile.cert_file.empty()) {
    argv.insert(argv.end(), {"-o", "CertificateFile=" + expand_home(profile.cert_file)});
  }
  for (auto& flag : split_flags(profile.ssh_flags)) argv.push_back(std::move(flag));
  argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10"});
  // The known_hosts file of the program's own client and no other (ssh would read the account's
  // home and the system-wide list), so a host has one entry for both ways of reaching it. With
  // no home folder there is no file: a new host is refused, as the own client refuses it. The
  // terminal starts in HOME, so a relative path is made whole here.
  std::string known_hosts = "none";
  if (auto path = known_hosts_path()) {
    std::error_code ignored;
    const auto whole = std::filesystem::absolute(*path, ignored);
    known_hosts = ssh_option_path((whole.empty() ? *path : whole).string());
  }
  argv.insert(argv.end(),
              {"-o", "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=/dev/null"});
  if (!profile.user.empty()) argv.insert(argv.end(), {"-l", profile.user});
  argv.insert(argv.end(), {"--", profile.host});
  return argv;
}

Result<std::vector<std::string>> remote_terminal_argv(const SshProfile& profile) {
  if (profile.auth_type.is_cloud()) return cloud_command(profile, std::nullopt);
  TV_TRY(validate_ssh_profile(profile));
  return ssh_terminal_argv(profile);
}

void prepare_remote_terminal(const SshProfile& profile) {
  if (profile.auth_type.is_cloud()) return;
  if (auto known_hosts = known_hosts_path()) (void)create_data_folder(known_hosts->parent_path());
}

}  // namespace torvane
