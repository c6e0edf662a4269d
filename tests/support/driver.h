// Runs the headless driver as an outside process: the given lines on its standard input, its
// standard output as lines, with the environment additions given.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace torvane::testing {

struct DriverRun {
  int exit_code = -1;
  std::vector<std::string> lines;
};

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline DriverRun run_driver(const std::vector<std::string>& input,
                            const std::vector<std::pair<std::string, std::string>>& env,
                            const std::vector<std::string>& arguments = {}) {
  TempDir io;
  std::string in_text;
  for (const auto& line : input) in_text += line + "\n";
  write_file(io / "in", in_text);
  std::string command = "env";
  for (const auto& [name, value] : env) command += " " + name + "=" + shell_quote(value);
  command += " " + shell_quote(TORVANE_CMD_PATH);
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  command += " < " + shell_quote((io / "in").string()) + " > " + shell_quote((io / "out").string());
  int status = std::system(command.c_str());
  DriverRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string out = read_file(io / "out");
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    run.lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

}  // namespace torvane::testing
