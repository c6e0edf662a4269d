/*
 * Copies environ into "NAME=value" lists for new processes, leaving out entries by name; the name
 * ends at the first '=', or is the whole entry when there is none.
 */
#include "platform/spawn/child_environment.h"

#include "util/unicode.h"

extern char** environ;

namespace torvane {

bool is_private_variable(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The prefix counts only at the start, "ETAPI" anywhere: "my_etapi_url" is private,
  // "MY_TORVANE_X" is not.
  return upper.starts_with("TORVANE_") || upper.find("ETAPI") != std::string::npos;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // environ can be null, as after clearenv(), so it is tested before the dereference.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable = *entry;
    std::string_view name = variable.substr(0, variable.find('='));
    bool removed = false;
    for (const auto& drop : names) removed = removed || drop == name;
    if (!removed) out.emplace_back(variable);
  }
  return out;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable = *entry;
    if (is_private_variable(variable.substr(0, variable.find('=')))) continue;
    out.emplace_back(variable);
  }
  return out;
}

}  // namespace torvane
