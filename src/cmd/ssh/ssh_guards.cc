#include "cmd/ssh/ssh_guards.h"

#include <algorithm>
#include <cstdlib>

#include "core/home_folder.h"
#include "lib/run/run_outcome.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace torvane {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What a cloud provider's own names can hold. A value past the generic checks still reaches the
// cloud tool as an argument, and the aws tool reads an argument that starts with one of its
// parameter-file prefixes as a file to read or a URL to fetch.
enum class NameRule {
  None,            // a direct host's fields: only the generic checks
  AwsName,         // an AWS instance id or region: letters, digits and '-'
  AwsProfile,      // an AWS profile name
  GcloudZone,      // a zone: lower-case letters, digits and '-'
  GcloudProject,   // a project id, after an optional domain and ':' (domain-scoped projects)
  GcloudInstance,  // an instance name, after an optional user name and '@'
};

bool ascii_in(std::string_view value, std::string_view extra, bool upper) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper && c >= 'A' && c <= 'Z') ||
                      extra.find(c) != std::string_view::npos;
    if (!fits) return false;
  }
  return true;
}

// "USER@NAME" or "NAME", "DOMAIN:ID" or "ID": the part before the separator is optional, neither
// part may be empty.
bool split_fits(std::string_view value, char separator, auto head_fits, auto tail_fits) {
  const std::size_t at = value.find(separator);
  if (at == std::string_view::npos) return tail_fits(value);
  return head_fits(value.substr(0, at)) && tail_fits(value.substr(at + 1));
}

bool starts_with_tool_prefix(std::string_view value) {
  for (std::string_view prefix : {"file://", "fileb://", "http://", "https://"}) {
    if (value.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), value.begin(), [](char p, char v) {
          return p == (v >= 'A' && v <= 'Z' ? static_cast<char>(v - 'A' + 'a') : v);
        })) {
      return true;
    }
  }
  return false;
}

Result<void> check_name(NameRule rule, std::string_view label, std::string_view value) {
  auto refuse = [&](std::string_view rest) { return fail("invalid " + std::string(label) + ": " + std::string(rest)); };
  auto lower_name = [](std::string_view part) { return ascii_in(part, "-", false); };
  switch (rule) {
    case NameRule::None:
      return {};
    case NameRule::AwsName:
    case NameRule::AwsProfile:
      if (starts_with_tool_prefix(value)) return refuse("must not start with file://, fileb://, http:// or https://");
      if (rule == NameRule::AwsName) {
        if (!ascii_in(value, "-", true)) return refuse("only A-Z, a-z, 0-9 and '-' are allowed");
      } else if (!ascii_in(value, "-_.@+:/", true)) {
        return refuse("only A-Z, a-z, 0-9 and - _ . @ + : / are allowed");
      }
      return {};
    case NameRule::GcloudZone:
      if (!lower_name(value)) return refuse("only a-z, 0-9 and '-' are allowed");
      return {};
    case NameRule::GcloudProject:
      if (!split_fits(value, ':', [](std::string_view domain) { return ascii_in(domain, "-.", false); }, lower_name)) {
        return refuse("only a-z, 0-9 and '-' are allowed, after an optional domain and ':'");
      }
      return {};
    case NameRule::GcloudInstance:
      if (!split_fits(value, '@', [](std::string_view user) { return ascii_in(user, "-_.", true); }, lower_name)) {
        return refuse("only a-z, 0-9 and '-' are allowed, after an optional user name and '@'");
      }
      return {};
  }
  return {};
}

// The required field first, then the checks of the set ones, in the table's order: the generic
// ones, then the name's own rule.
struct Checked {
  std::string_view label;
  const std::string& value;
  NameRule rule = NameRule::None;
};

Result<void> check_kind(const std::string& required, std::string_view missing_text,
                        std::initializer_list<Checked> fields) {
  if (required.empty()) return fail(std::string(missing_text));
  for (const Checked& field : fields) {
    if (field.value.empty()) continue;
    TV_TRY(check_ssh_arg(field.label, field.value));
    TV_TRY(check_name(field.rule, field.label, field.value));
  }
  return {};
}

}  // namespace

std::string expand_home(const HomeFolder& home, std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  std::string out = home.path().value_or(".").native();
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
                      {{"gcloud instance", p.gcloud_instance, NameRule::GcloudInstance},
                       {"gcloud project", p.gcloud_project, NameRule::GcloudProject},
                       {"gcloud zone", p.gcloud_zone, NameRule::GcloudZone}}));
  } else if (p.auth_type.kind() == SshAuth::Aws) {
    TV_TRY(check_kind(p.aws_instance_id, "AWS instance id is required",
                      {{"AWS instance id", p.aws_instance_id, NameRule::AwsName},
                       {"AWS region", p.aws_region, NameRule::AwsName},
                       {"AWS profile", p.aws_profile, NameRule::AwsProfile}}));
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

Result<std::vector<std::string>> cloud_command(const HomeFolder& home, const SshProfile& p,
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
                             expand_home(home, p.identity_file)});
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
