// The standard output of a shell command line, for tests that check against outside tools.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <optional>
#include <string>

namespace torvane::testing {

// None when the command could not be started or did not exit with 0.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace torvane::testing
