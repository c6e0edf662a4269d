// The checks every profile value passes before it becomes an argument of a child process or
// reaches the SSH client, and the argument vectors that open sessions on cloud bastion hosts.
// All of them are pure apart from reading SSH_AUTH_SOCK at each call; "~/" is the home folder
// start-up found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ssh/ssh_profile.h"
#include "core/home_folder.h"
#include "util/error.h"

namespace torvane {

// A leading "~/" becomes `home`'s path ("." when it knows none). Everything else is unchanged.
std::string expand_home(const HomeFolder& home, std::string_view path);

// Refuses a value that starts with "-" ("invalid {label}: must not start with '-'"), then one
// holding White_Space or a control character ("invalid {label}: must not contain whitespace or
// control characters"), in that order.
Result<void> check_ssh_arg(std::string_view label, std::string_view value);

// The checks of the profile's kind ("aws", "gcloud", else a direct host) in order, each cloud
// field after `check_ssh_arg` also held to what the provider's names can hold ("invalid {label}:
// only … are allowed"; an AWS field starting with the aws tool's file or URL prefixes: "invalid
// {label}: must not start with file://, fileb://, http:// or https://"), then the
// refusal of a NUL in the password, the key and certificate paths or the flags ("Not run: the
// password contains a NUL character.", "… the key/cert path contains …", "… the SSH flags
// contain …"); the first failure's text is the error.
Result<void> validate_ssh_profile(const SshProfile& profile);

// Pieces of `flags` between runs of White_Space; no quoting.
std::vector<std::string> split_flags(std::string_view flags);

// The complete argument vector of an AWS SSM session or a gcloud IAP SSH connection, each
// element one argument of the child, "~/" in the key path below `home`. Errors: the validation's
// text, or "not a cloud profile: {}".
Result<std::vector<std::string>> cloud_command(const HomeFolder& home, const SshProfile& profile,
                                               const std::optional<std::string>& command);

// The wrapper that adds the gcloud profile's key to the agent and then runs the rest.
inline constexpr std::string_view kGcloudKeyScript = R"(k="$1"; shift; ssh-add -- "$k"; exec "$@")";

}  // namespace torvane
