// A scratch path in the form the gate hands back, for the tests of what opens a checked path:
// the gate's silent read check passes it, as it passes any path whose read needs no grant (the
// scratch folders lie outside the home folder, or below it with no dot-name).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/access/path_arg.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_path.h"
#include "platform/shell/recording_shell.h"
#include "support/env_data_folder.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane::testing {

inline ReadablePath checked(const std::filesystem::path& path) {
  PathGate gate(env_data_folder(), env_home_folder());
  return gate.granted_silently(path.string()).value();  // throws, failing the test, if refused
}

// The same checked for writing, for a place whose write needs no grant (below the home folder,
// no dot-name).
inline WritablePath writable(const std::filesystem::path& path) {
  PathGate gate(env_data_folder(), env_home_folder());
  RecordingShell shell;
  return gate.ensure_writable(shell, path.string()).value();
}

// The path as a request names it, decoded from its JSON string as a row decodes it.
inline UserPath user_path(std::string_view text) {
  std::string json;
  json::append_json_string(json, text);
  return json::Decoder<UserPath>::read(json::read_node(json).value()).value();
}

// A row's path argument as its body gets it: decoded, then passed through `gate`, or the gate's
// refusal.
template <AccessKind Kind>
Result<PathArg<Kind>> passed_arg(PathGate& gate, Shell& shell, std::string_view text) {
  std::string json;
  json::append_json_string(json, text);
  PathArg<Kind> arg = json::Decoder<PathArg<Kind>>::read(json::read_node(json).value()).value();
  TV_TRY(PathArgCheck::pass(gate, shell, arg));
  return arg;
}

}  // namespace torvane::testing
