#include "cmd/ssh/ssh_guards.h"

#include <cstdlib>

#include "cmd/run/run_outcome.h"
#include "core/app_paths.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The required field first, then the character checks of the set ones, in the table's order.
struct Checked {
  std::string_view label;
  const std::string& value;
};

Result<void> check_kind(const std::string& required, std::string_view missing_text,
                        std::initializer_list<Checked> fields) {
  if (required.empty()) return fail(std::string(missing_text));
  for (const Checked& field : fields) {
    if (!field.value.empty()) TV_TRY(check_ssh_arg(field.label, field.value));
  }
  return {};
}

}  // namespace

std::string expand_home(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  std::string out = user_profile_text().value_or(".");
  out.append(path.substr(1));
  return out;
}

Result<void> check_ssh_arg(std::string_view label, std::string_view value) {
  if (value.starts_with('-')) return fail("invalid " + std::string(label) + ": must not start with '-'");
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t c = next_scalar(value, pos);
    if (is_white_space(c) || is_control(c)) {
      return fail("invalid " + std::string(label) +
                  ": must not contain whitespace or control characters");
    }
  }
  return {};
}

Result<void> validate_ssh_profile(const SshProfile& p) {
  if (p.auth_type.kind() == SshAuth::Gcloud) {
    TV_TRY(check_kind(p.gcloud_instance, "gcloud instance is required",
                           {{"gcloud instance", p.gcloud_instance},
                            {"gcloud project", p.gcloud_project},
                            {"gcloud zone", p.gcloud_zone}}));
  } else if (p.auth_type.kind() == SshAuth::Aws) {
    TV_TRY(check_kind(p.aws_instance_id, "AWS instance id is required",
                           {{"AWS instance id", p.aws_instance_id},
                            {"AWS region", p.aws_region},
                            {"AWS profile", p.aws_profile}}));
  } else {
    TV_TRY(check_kind(p.host, "host is required", {{"host", p.host}, {"user", p.user}}));
  }
  // Paths may hold spaces; only an option-like start is refused.
  if (p.identity_file.starts_with('-') || p.cert_file.starts_with('-')) {
    return fail("invalid key/cert path: must not start with '-'");
  }
  // What is not checked above reaches libssh or a child's arguments as C strings, which would end
  // at a NUL: a password or path cut short there signs in with, or reads, something else. The
  // texts are worded as the command's own refusal (kNulRefusal).
  struct NulRefusal {
    const std::string& value;
    std::string_view text;
  };
  const std::string_view path_text = "Not run: the key/cert path contains a NUL character.";
  for (const NulRefusal& field : {NulRefusal{p.password.text(), "Not run: the password contains a NUL character."},
                                  NulRefusal{p.identity_file, path_text}, NulRefusal{p.cert_file, path_text},
                                  NulRefusal{p.ssh_flags, "Not run: the SSH flags contain a NUL character."}}) {
    if (holds_nul(field.value)) return fail(std::string(field.text));
  }
  return {};
}

std::vector<std::string> split_flags(std::string_view flags) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t pos = 0; pos < flags.size();) {
    const std::size_t at = pos;
    const bool space = is_white_space(next_scalar(flags, pos));
    if (space && in_piece) out.emplace_back(flags.substr(start, at - start));
    if (!space && !in_piece) start = at;
    in_piece = !space;
  }
  if (in_piece) out.emplace_back(flags.substr(start));
  return out;
}

Result<std::vector<std::string>> cloud_command(const SshProfile& p,
                                               const std::optional<std::string>& command) {
  TV_TRY(validate_ssh_profile(p));
  std::vector<std::string> argv;
  if (p.auth_type.kind() == SshAuth::Aws) {
    argv = {"aws", "ssm", "start-session", "--target", p.aws_instance_id};
    if (!p.aws_region.empty()) argv.insert(argv.end(), {"--region", p.aws_region});
    if (!p.aws_profile.empty()) argv.insert(argv.end(), {"--profile", p.aws_profile});
    if (command) {
      json::Value parameters = json::Value::object();
      parameters["command"] = json::Value::array({*command});
      argv.insert(argv.end(), {"--document-name", "AWS-StartInteractiveCommand", "--parameters",
                               json::write_compact(parameters)});
    }
    return argv;
  }
  if (p.auth_type.kind() != SshAuth::Gcloud) return fail("not a cloud profile: " + p.auth_type.text());

  if (!p.identity_file.empty()) {
    // Without an agent to add the key to, one is started for the command's lifetime; an empty
    // SSH_AUTH_SOCK still names one.
    if (std::getenv("SSH_AUTH_SOCK") == nullptr) argv.emplace_back("ssh-agent");
    argv.insert(argv.end(), {"sh", "-c", std::string(kGcloudKeyScript), "torvane-gcloud",
                             expand_home(p.identity_file)});
  }
  argv.insert(argv.end(), {"gcloud", "compute", "ssh", p.gcloud_instance, "--tunnel-through-iap"});
  if (!p.gcloud_project.empty()) argv.push_back("--project=" + p.gcloud_project);
  if (!p.gcloud_zone.empty()) argv.push_back("--zone=" + p.gcloud_zone);
  std::vector<std::string> flags = split_flags(p.ssh_flags);
  if (flags.empty()) flags = {"-A"};
  for (const std::string& flag : flags) argv.push_back("--ssh-flag=" + flag);
  if (command) argv.insert(argv.end(), {"--command", *command});
  return argv;
}

}  // namespace torvane
