// A scratch path in the form the gate hands back, for the tests of what opens a checked path:
// the gate's silent read check passes it, as it passes any path whose read needs no grant (the
// scratch folders lie outside the home folder, or below it with no dot-name).
#pragma once

#include <filesystem>

#include "cmd/access/path_grants.h"
#include "platform/shell/recording_shell.h"

namespace torvane::testing {

inline CheckedPath checked(const std::filesystem::path& path) {
  PathGate gate;
  return gate.granted_silently(path.string()).value();  // throws, failing the test, if refused
}

// The same checked for writing, for a place whose write needs no grant (below the home folder,
// no dot-name).
inline WritablePath writable(const std::filesystem::path& path) {
  PathGate gate;
  RecordingShell shell;
  return gate.ensure_writable(shell, path.string()).value();
}

}  // namespace torvane::testing
