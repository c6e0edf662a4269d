/*
 * Turns a script and its language name into something that can be started: a local process with
 * arguments, or one command line for a remote shell. Both ways first ask `find_runner` for a
 * user-defined runner, whose code is wrapped by `runner_script` into a shell script that writes
 * the code to a file and runs the command on it. Without a runner, the language picks a built-in
 * shell, plain text goes to the user's shell as it is, and anything else fails with a text meant
 * for the user.
 */
#include "cmd/exec/code_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/random/random.h"
#include "util/ascii.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace torvane {
namespace {

constexpr std::string_view kPwshMissing = "This script needs PowerShell (pwsh), which isn't installed.";
constexpr std::string_view kZshMissing = "This script needs zsh, which isn't installed.";
constexpr std::string_view kCmdRefused = "cmd scripts aren't supported yet — use powershell.";
constexpr std::string_view kRunnerCommandText = "The runner's command must be one line.";

bool plain_text_key(std::string_view key) {
  return key.empty() || key == "text" || key == "shell" || key == "console" || key == "plaintext";
}
bool powershell_key(std::string_view key) { return key == "ps1" || key == "pwsh" || key == "powershell"; }
bool cmd_key(std::string_view key) { return key == "cmd" || key == "bat" || key == "batch"; }

std::string no_runner_text(std::string_view key) {
  return "\"" + std::string(key) +
         "\" can't run: there's no runner for it. Add one in Settings → Shell → Runners (the file to "
         "write and the command that runs it, e.g. main.go and go run {file}).";
}

// Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays.
std::string crlf_to_lf(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\r' && i + 1 < code.size() && code[i + 1] == '\n') continue;
    out += code[i];
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `stat` follows symbolic links, so a link to a regular file counts; a path that can't be read
// counts as absent.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name is pasted into a double-quoted shell path, so it may hold no slash, quote, "$" or
// space. "main.go" passes; ".env" and "a/b.go" do not.
bool valid_runner_file(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string language_key(std::string_view language) { return ascii_lowered(trim(language)); }

ProcessCommand shell_command(std::string_view shell, std::string_view shell_arg, std::string_view text) {
  ProcessCommand command{std::string(shell), {}, {}};
  // A blank argument is left out rather than passed as an empty string. Otherwise it stays one
  // argument however many words it has: " -lc " gives "-lc", and "-l -c" is not split.
  if (auto arg = trim(shell_arg); !arg.empty()) command.args.emplace_back(arg);
  command.args.emplace_back(text);
  return strip_child_env(std::move(command));
}

// There are three outcomes: a shell, success with an empty optional for plain text (the caller
// uses its own shell), and a failure for a missing program or an unknown language. The code itself
// is not in the arguments; the caller appends it last.
Result<std::optional<ScriptShell>> shell_for_language(std::string_view language, const ProgramSearch& search) {
  const std::string key = language_key(language);
  if (plain_text_key(key)) return std::optional<ScriptShell>{};
  if (key == "sh" || key == "bash") {
    // Both names run the bash that was found; only "bash" gets a login shell, through "-lc".
    return std::optional<ScriptShell>(ScriptShell{TV_TRY(find_bash(search)), {key == "sh" ? "-c" : "-lc"}});
  }
  if (powershell_key(key)) {
    auto program = find_executable({}, "pwsh");
    if (!program) program = find_executable({}, "powershell");
    if (!program) return fail(std::string(kPwshMissing));
    return std::optional<ScriptShell>(ScriptShell{*program, {"-NoProfile", "-NonInteractive", "-Command"}});
  }
  if (key == "zsh") {
    auto program = find_executable({}, "zsh");
    if (!program) return fail(std::string(kZshMissing));
    return std::optional<ScriptShell>(ScriptShell{*program, {"-c"}});
  }
  if (cmd_key(key)) return fail(std::string(kCmdRefused));
  return fail(no_runner_text(key));
}

std::optional<Runner> find_runner(const std::vector<Runner>& runners, std::string_view language,
                                  const ProgramSearch& search) {
  const std::string key = language_key(language);
  if (key.empty()) return std::nullopt;
  // A built-in language wins over a runner, but only while its shell can be found. Where neither
  // `pwsh` nor `powershell` is installed, a runner listing "ps1" is used, and since cmd is always
  // refused, one listing "bat" is too.
  if (shell_for_language(key, search)) return std::nullopt;
  for (const Runner& runner : runners) {
    std::string_view list = runner.languages;
    // Walks the comma-separated list. With "go, Golang" and the key "golang", "go" does not match,
    // the prefix up to the comma is cut, and " Golang" matches once trimmed and lowered.
    for (;;) {
      auto comma = list.find(',');
      if (ascii_lowered(trim(list.substr(0, comma))) == key) return runner;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

std::string random_heredoc_marker() { return "TORVANE_EOF_" + hex_encode(random_bytes(8)); }

Result<std::string> runner_script(const Runner& runner, std::string_view code,
                                  const std::function<std::string()>& draw_marker,
                                  std::optional<std::string_view> folder) {
  const std::string_view file = trim(runner.file);
  if (!valid_runner_file(file)) {
    return fail("The runner's file name \"" + std::string(file) + "\" isn't valid (letters, digits, . _ - only).");
  }
  const std::string_view command_line = trim(runner.command);
  if (command_line.empty() || command_line.find_first_of("\r\n") != std::string_view::npos) {
    return fail(std::string(kRunnerCommandText));
  }
  std::string body = crlf_to_lf(code);
  // The heredoc's closing marker must stand alone on its line, so the code has to end with a line
  // feed; empty code becomes a single one.
  if (body.empty() || body.back() != '\n') body += '\n';
  // A marker found in the code could end the heredoc early, so another is drawn until none occurs.
  // `draw_marker` must therefore vary between calls.
  std::string marker = draw_marker();
  while (body.find(marker) != std::string::npos) marker = draw_marker();

  // The variable is left for the shell to expand, inside double quotes so that a folder with
  // spaces stays one word. "go run {file}" becomes go run "$__tv_dir/main.go".
  const std::string file_ref = "\"$__tv_dir/" + std::string(file) + "\"";
  std::string command_text(command_line);
  replace_all(command_text, "{file}", file_ref);
  replace_all(command_text, "{dir}", "\"$__tv_dir\"");

  std::string out;
  out.reserve(body.size() + command_text.size() + 256);
  // The parentheses make a subshell, which keeps the variable, the traps and the `cd` away from
  // the shell that reads the script.
  out += "(\n";
  // A given folder must already exist, as the script only names it; without one, `mktemp` makes it
  // on the machine where the script runs.
  if (folder) {
    out += "__tv_dir=" + single_quote(*folder) + "\n";
  } else {
    out += "__tv_dir=$(mktemp -d \"${TMPDIR:-/tmp}/torvane-run.XXXXXX\") || exit 1\n";
  }
  out += "trap 'rm -rf \"$__tv_dir\"' EXIT\n";
  // Exiting from the signal trap sets off the EXIT trap above, so the folder is removed after an
  // interrupt as well.
  out += "trap 'exit 130' INT TERM HUP\n";
  // The quoted marker stops the shell from expanding "$" and backquotes, so the code reaches the
  // file unchanged.
  out += "cat > " + file_ref + " <<'" + marker + "'\n";
  out += body + marker + "\n";
  out += "cd \"$__tv_dir\" || exit 1\n";
  out += command_text + "\n";
  out += ")";
  return out;
}

std::optional<std::string> find_executable(const std::vector<std::filesystem::path>& candidates,
                                           std::string_view name) {
  // Candidates come before PATH and need only be regular files; PATH entries must be executable
  // too.
  for (const auto& candidate : candidates) {
    if (is_regular_file(candidate.string())) return candidate.string();
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view entries = path;
  for (;;) {
    auto colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    // An empty PATH entry, which shells read as the current directory, is skipped.
    if (!entry.empty()) {
      std::string full = std::string(entry) + "/" + std::string(name);
      if (is_regular_file(full) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::string> find_bash(const ProgramSearch& search) {
  if (auto found = find_executable(search.bash_candidates, "bash")) return *found;
  return fail(std::string(kBashMissingText));
}

Result<ProcessCommand> local_script_command(std::string_view language, std::string_view code, std::string_view shell,
                                            std::string_view shell_arg, const std::vector<Runner>& runners,
                                            const ProgramSearch& search) {
  const std::string body = crlf_to_lf(code);
  if (auto runner = find_runner(runners, language, search)) {
    std::string bash = TV_TRY(find_bash(search));
    // Made here rather than by the wrapper, so that a run ended before the wrapper's trap could
    // run still leaves no copy of the code behind.
    const char* tmpdir = std::getenv("TMPDIR");
    // With TMPDIR set to "/var/tmp" the prefix is "/var/tmp/torvane-run."; unset or empty, it
    // falls back to "/tmp".
    auto folder = TV_TRY(OwnedFolder::create(std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/torvane-run."));
    std::string wrapper = TV_TRY(runner_script(*runner, body, random_heredoc_marker, folder->path()));
    // The folder moves into the command along with the script that names its path, because the
    // script writes there only once it runs.
    return strip_child_env(ProcessCommand{std::move(bash), {"-c", std::move(wrapper)}, {}, std::move(folder)});
  }
  auto interpreter = TV_TRY(shell_for_language(language, search));
  if (!interpreter) return shell_command(shell, shell_arg, body);
  ProcessCommand command{std::move(interpreter->program), std::move(interpreter->args), {}};
  command.args.push_back(body);
  return strip_child_env(std::move(command));
}

// Inside single quotes a shell treats nothing as special except the closing quote, so each quote
// closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Result<std::string> remote_command_line(std::string_view language, std::string_view code,
                                        const std::vector<Runner>& runners, const ProgramSearch& search) {
  const std::string body = crlf_to_lf(code);
  if (auto runner = find_runner(runners, language, search)) {
    // No local folder is passed, since a path made here would mean nothing on the other machine.
    // Quoting the whole wrapper again keeps its own quotes and line breaks intact.
    return "sh -c " + single_quote(TV_TRY(runner_script(*runner, body)));
  }
  const std::string key = language_key(language);
  // Plain text is sent unquoted, for the remote shell to interpret itself. The shells below are
  // named without a path, so the remote side finds them.
  if (plain_text_key(key)) return body;
  if (key == "sh") return "sh -c " + single_quote(body);
  if (key == "zsh") return "zsh -c " + single_quote(body);
  if (key == "bash") return "bash -c " + single_quote(body);
  if (powershell_key(key)) return "pwsh -NoProfile -NonInteractive -Command " + single_quote(body);
  if (cmd_key(key)) return fail(std::string(kCmdRefused));
  return fail(no_runner_text(key));
}

}  // namespace torvane
