/*
 * Turns a block's language, its place (local or remote) and the configured runners into a program
 * with arguments or a remote command line, and compares that with expected text. The table test
 * lays fake programs on a temporary PATH, calls the local or the remote builder and flattens the
 * result to one string. The later tests pin the parts below it: the program search, argument
 * trimming, the runner wrapper's exact bytes and the runner's checks. No command built here is
 * started. PATH belongs to the whole process, so each test that changes it puts it back.
 */
#include "cmd/exec/code_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace torvane {
namespace {

using testing::TempDir;

// A PATH of one folder holding fake programs (empty executable files), restored afterwards.
class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& programs) {
    for (const auto& name : programs) {
      testing::write_file(dir_ / name, "");
      ::chmod((dir_ / name).c_str(), 0755);
    }
    // The old value is copied before setenv, which may invalidate the pointer getenv gave.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", saved_.c_str(), 1); }
  // An empty name gives the folder with a trailing slash, the prefix that show() strips.
  std::string bin(const std::string& name) const { return (dir_ / name).string(); }

 private:
  // Members are destroyed after the destructor's body, so PATH no longer names the folder when
  // dir_ goes.
  TempDir dir_;
  std::string saved_;
};

// With no fixed places to look in, bash comes from the fake PATH or not at all; the machine's own
// bash can't satisfy a row that expects the "isn't installed" error.
const ProgramSearch kNoFixedBash{{}};

// The argv as one line, the program first; a runner wrapper shows as <wrapper>.
std::string show(const ProcessCommand& command, const FakePath& path) {
  // The wrapper is known by its first bytes because its marker is random. A path in the fake
  // folder loses its changing part: <folder>/bash shows as BIN/bash.
  auto piece = [&](const std::string& text) {
    if (text.starts_with("(\n__tv_dir=")) return std::string("<wrapper>");
    if (text.starts_with(path.bin(""))) return "BIN/" + text.substr(path.bin("").size());
    return text;
  };
  std::string out = piece(command.program);
  for (const auto& arg : command.args) out += " | " + piece(arg);
  return out;
}

// In a remote line the wrapper is quoted for sh -c, so a quote stands before its parenthesis and
// show()'s prefix would not match.
std::string show_line(const std::string& line) {
  if (line.starts_with("sh -c '(\n__tv_dir=")) return "sh -c <wrapper>";
  return line;
}

struct Case {
  std::string language;
  // Chooses the builder under test. Remote rows leave `present` empty: the far side's programs are
  // not looked up here.
  bool remote;
  std::vector<std::string> present;  // on the fake PATH
  std::vector<Runner> runners;
  std::string expected;  // the argv or line, or "error: …"
};

TEST(CodeCommands, LanguageTableChoosesProgramOrError) {
  // One runner serves several languages, split at the commas; the "PY" rows show that case doesn't
  // matter.
  const std::vector<Runner> py{make_runner("python, py, python3", "main.py", "python3 {file}")};
  const std::vector<Runner> zsh_sh{make_runner("zsh, sh", "main.sh", "sh {file}")};
  const std::string no_runner =
      "error: \"go\" can't run: there's no runner for it. Add one in Settings → Shell → Runners (the file to write "
      "and the command that runs it, e.g. main.go and go run {file}).";
  // Remote scripts are quoted for the far shell, so each ' in echo 'a' becomes '\''. A local
  // runner needs bash for its wrapper, hence the "sh" row that fails although a runner exists,
  // while the remote one relies on sh.
  const std::vector<Case> cases{
      {"  Bash ", false, {"bash"}, {}, "BIN/bash | -lc | echo 'a'"},
      {"  Bash ", true, {}, {}, "bash -c 'echo '\\''a'\\'''"},
      {"sh", false, {"bash"}, {}, "BIN/bash | -c | echo 'a'"},
      {"sh", true, {}, {}, "sh -c 'echo '\\''a'\\'''"},
      {"sh", false, {}, {}, "error: This script needs bash, which isn't installed."},
      {"sh", false, {}, zsh_sh, "error: This script needs bash, which isn't installed."},
      {"sh", true, {}, zsh_sh, "sh -c <wrapper>"},
      {"", false, {}, {}, "bash | -c | echo 'a'"},
      {"Text", true, {}, {}, "echo 'a'"},
      {"PY", false, {"bash"}, py, "BIN/bash | -c | <wrapper>"},
      {"PY", true, {}, py, "sh -c <wrapper>"},
      {"go", false, {"bash"}, py, no_runner},
      {"go", true, {}, py, no_runner},
      {"pwsh", false, {"pwsh", "powershell"}, {}, "BIN/pwsh | -NoProfile | -NonInteractive | -Command | echo 'a'"},
      {"ps1", false, {"powershell"}, {}, "BIN/powershell | -NoProfile | -NonInteractive | -Command | echo 'a'"},
      {"powershell", false, {}, {}, "error: This script needs PowerShell (pwsh), which isn't installed."},
      {"powershell", true, {}, {}, "pwsh -NoProfile -NonInteractive -Command 'echo '\\''a'\\'''"},
      {"zsh", false, {"zsh"}, {}, "BIN/zsh | -c | echo 'a'"},
      {"zsh", false, {}, {}, "error: This script needs zsh, which isn't installed."},
      {"zsh", true, {}, {}, "zsh -c 'echo '\\''a'\\'''"},
      {"zsh", false, {"bash"}, zsh_sh, "BIN/bash | -c | <wrapper>"},
      {"zsh", true, {}, zsh_sh, "sh -c <wrapper>"},
      {"cmd", false, {}, {}, "error: cmd scripts aren't supported yet — use powershell."},
      {"BAT", true, {}, {}, "error: cmd scripts aren't supported yet — use powershell."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + (c.remote ? " remote" : " local"));
    // Made anew for each row, so one row's programs are gone before the next row searches.
    FakePath path(c.present);
    std::string got;
    if (c.remote) {
      auto line = remote_command_line(c.language, "echo 'a'", c.runners, kNoFixedBash);
      got = line ? show_line(*line) : "error: " + line.error().message;
    } else {
      // "bash" and " -c " stand for the configured shell and its argument; the row with the empty
      // language uses them, the argument trimmed and the program not looked up.
      auto command = local_script_command(c.language, "echo 'a'", "bash", " -c ", c.runners, kNoFixedBash);
      got = command ? show(*command, path) : "error: " + command.error().message;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CodeCommands, ProgramSearch) {
  TempDir dir;
  testing::write_file(dir / "bash", "");  // not executable: skipped
  std::filesystem::create_directory(dir / "sub");
  testing::write_file(dir / "sub" / "bash", "");
  ::chmod((dir / "sub" / "bash").c_str(), 0755);
  std::filesystem::create_directory(dir / "sub" / "zsh");  // a folder is no program
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", ("::" + dir.path().string() + ":" + (dir / "sub").string()).c_str(), 1);
  // The search gets past two empty PATH entries and the file without the execute bit, and takes
  // the one in sub.
  EXPECT_EQ(find_executable({}, "bash"), (dir / "sub" / "bash").string());
  EXPECT_EQ(find_executable({}, "zsh"), std::nullopt);
  // A candidate that is a regular file wins, executable or not; a missing one is skipped.
  EXPECT_EQ(find_executable({dir / "none", dir / "bash"}, "bash"), (dir / "bash").string());
  ::unsetenv("PATH");
  EXPECT_EQ(find_executable({}, "bash"), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(CodeCommands, ShellCommandTrimsOnlyTheArgument) {
  EXPECT_EQ(shell_command(" bash", "  -Command  ", " x ").args, (std::vector<std::string>{"-Command", " x "}));
  EXPECT_EQ(shell_command(" bash", "  -Command  ", "x").program, " bash");
  // An argument that is blank after trimming is dropped, not passed as an empty string.
  EXPECT_EQ(shell_command("bash", " \t", "x").args, (std::vector<std::string>{"x"}));
  // Only CR LF pairs become LF.
  FakePath path({"bash"});
  auto command = local_script_command("bash", "a\r\nb\rc\r\n", "bash", "-c", {}, kNoFixedBash);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->args.back(), "a\nb\rc\n");
}

TEST(CodeCommands, RunnerWrapperBytes) {
  const Runner c = make_runner("c", " main.c ", " cc -O2 -o {dir}/main {file} && {dir}/main ");
  // The marker comes from a callable, so a fixed one makes the whole wrapper comparable. The
  // placeholders become quoted paths, and code without a final line end gets one, since the
  // closing marker must stand on its own line.
  auto wrapper = runner_script(c, "int main(){}\r\nint x;", [] { return std::string("TORVANE_EOF_0123456789abcdef"); });
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(*wrapper,
            "(\n"
            "__tv_dir=$(mktemp -d \"${TMPDIR:-/tmp}/torvane-run.XXXXXX\") || exit 1\n"
            "trap 'rm -rf \"$__tv_dir\"' EXIT\n"
            "trap 'exit 130' INT TERM HUP\n"
            "cat > \"$__tv_dir/main.c\" <<'TORVANE_EOF_0123456789abcdef'\n"
            "int main(){}\nint x;\n"
            "TORVANE_EOF_0123456789abcdef\n"
            "cd \"$__tv_dir\" || exit 1\n"
            "cc -O2 -o \"$__tv_dir\"/main \"$__tv_dir/main.c\" && \"$__tv_dir\"/main\n"
            ")");
  // A marker the code holds is drawn again; empty code becomes one line end.
  std::vector<std::string> draws{"TORVANE_EOF_aaaaaaaaaaaaaaaa", "TORVANE_EOF_bbbbbbbbbbbbbbbb"};
  std::size_t next = 0;
  // The code equals the first draw, which would end the heredoc early, so the second draw must be
  // used.
  auto again = runner_script(c, "TORVANE_EOF_aaaaaaaaaaaaaaaa", [&] { return draws[next++]; });
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("<<'TORVANE_EOF_bbbbbbbbbbbbbbbb'\nTORVANE_EOF_aaaaaaaaaaaaaaaa\nTORVANE_EOF_bbbb"), std::string::npos);
  auto empty = runner_script(c, "", [] { return std::string("TORVANE_EOF_0000000000000000"); });
  EXPECT_NE(empty->find("'TORVANE_EOF_0000000000000000'\n\nTORVANE_EOF_0000000000000000\n"), std::string::npos);
  // The random marker's form.
  const std::string marker = random_heredoc_marker();
  // 12 characters of "TORVANE_EOF_" and 16 hex digits.
  EXPECT_EQ(marker.size(), 28u);
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef", 12), std::string::npos);
}

// Lengths are tested on both sides of the limit: 64 characters pass, 65 don't. A dot is allowed
// inside a name but not in front.
TEST(CodeCommands, RunnerChecks) {
  const std::vector<std::pair<Runner, std::string>> cases{
      {make_runner("x", ".env", "run"), "The runner's file name \".env\" isn't valid (letters, digits, . _ - only)."},
      {make_runner("x", "a b", "run"), "The runner's file name \"a b\" isn't valid (letters, digits, . _ - only)."},
      {make_runner("x", "ü.py", "run"), "The runner's file name \"ü.py\" isn't valid (letters, digits, . _ - only)."},
      {make_runner("x", std::string(65, 'a'), "run"),
       "The runner's file name \"" + std::string(65, 'a') + "\" isn't valid (letters, digits, . _ - only)."},
      {make_runner("x", "Main.java", "  "), "The runner's command must be one line."},
      {make_runner("x", "x-1_2.py", "a\rb"), "The runner's command must be one line."},
      {make_runner("x", "x-1_2.py", "a\nb"), "The runner's command must be one line."},
      {make_runner("x", std::string(64, 'a'), "run"), ""},
  };
  for (const auto& [runner, expected] : cases) {
    auto got = runner_script(runner, "x");
    // Success is mapped to an empty string, so an empty expectation means the runner is accepted.
    EXPECT_EQ(got ? std::string() : got.error().message, expected);
  }
}

}  // namespace
}  // namespace torvane
