// Turning a document's one-line command or script block into something that can start: a
// prepared process command for this machine, or one command line for a remote shell. Holds the
// built-in script languages, the choice between them and the user's runners, the wrapper that
// runs a runner, the program search and the child-environment rule. Every call probes the
// environment and the file system afresh; nothing is cached.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/settings/settings.h"
#include "platform/spawn/process_command.h"
#include "util/error.h"

namespace torvane {

// The interpreter of a built-in language; the code follows `args` as the last argument.
struct ScriptShell {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ScriptShell&, const ScriptShell&) = default;
};

// Where bash is looked for before PATH. Tests hand in their own list to fake a machine without it.
struct ProgramSearch {
  std::vector<std::filesystem::path> bash_candidates{"/usr/bin/bash", "/bin/bash"};
};

inline constexpr std::string_view kBashMissingText = "This script needs bash, which isn't installed.";

// The language name trimmed of White_Space, ASCII letters lower-cased.
std::string language_key(std::string_view language);

// `shell`, then the trimmed `shell_arg` when it is not blank, then the text; environment stripped.
ProcessCommand shell_command(std::string_view shell, std::string_view shell_arg, std::string_view text);

Result<ProcessCommand> local_script_command(std::string_view language, std::string_view code,
                                            std::string_view shell, std::string_view shell_arg,
                                            const std::vector<Runner>& runners,
                                            const ProgramSearch& search = {});

Result<std::string> remote_command_line(std::string_view language, std::string_view code,
                                        const std::vector<Runner>& runners, const ProgramSearch& search = {});

// An error text; none (the code goes through the configured shell); or the interpreter.
Result<std::optional<ScriptShell>> shell_for_language(std::string_view language,
                                                      const ProgramSearch& search = {});

// A present built-in interpreter wins over every runner; otherwise the first runner listing the key.
std::optional<Runner> find_runner(const std::vector<Runner>& runners, std::string_view language,
                                  const ProgramSearch& search = {});

// "TORVANE_EOF_" and 16 lower-case hex digits from the random source.
std::string random_heredoc_marker();

// The shell wrapper that writes the code to the runner's file in a private temporary folder and
// runs the runner's command there. `draw_marker` is called again while the code holds its marker.
// The wrapper makes the folder with mktemp unless `folder` names one made for it already.
Result<std::string> runner_script(const Runner& runner, std::string_view code,
                                  const std::function<std::string()>& draw_marker = random_heredoc_marker,
                                  std::optional<std::string_view> folder = std::nullopt);

Result<std::string> find_bash(const ProgramSearch& search = {});

// The first candidate that is a regular file, else the first PATH entry holding an executable
// regular file called `name`. Empty PATH entries (the current folder) are never searched.
std::optional<std::string> find_executable(const std::vector<std::filesystem::path>& candidates, std::string_view name);

// "'" + text with every ' as '\'' + "'".
std::string single_quote(std::string_view text);

}  // namespace torvane
