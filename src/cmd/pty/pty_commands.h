// The terminal commands of the page, and the bodies behind them that other areas reuse.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/pty/pty_state.h"
#include "cmd/ssh/ssh_profile.h"
#include "core/command_row.h"
#include "core/home_folder.h"

namespace torvane {

struct IdentityState;
struct TrustState;

// A command run in a terminal passes the run gate on `trust` first, whose check counts the own
// certificate of `identity`.
// A terminal starts in the home folder of `home`.
CommandRows pty_commands_rows(PtyState& pty, TrustState& trust, IdentityState& identity, const HomeFolder& home);

// The local terminal's program: $SHELL, else the account's shell, when it is sh, bash, dash,
// zsh or ksh (their `$?` reports the exit code); otherwise /bin/bash, then /bin/sh.
std::string local_terminal_program();

inline constexpr std::size_t kPtyWriteLimit = 1'048'576;

// Writes keystrokes; a Ctrl-C (0x03) among them takes every pending marker out and reports
// them in "pty-exec-interrupted".
Result<void> pty_write(PtyState& state, std::string_view id, std::string_view data);

// The check that a request may run (NUL and trust checks); its error is the answer unchanged.
using RunGate = std::function<Result<void>()>;

// Types the document command into the terminal as one line the shell reads whole before running
// it (` eval 'CMD'; echo "MARKER:$?"`), so the echo of the fresh marker and the command's exit
// status comes from that shell once the command has ended; answers the marker. The terminal is
// busy until the marker is seen.
Result<std::string> pty_exec(PtyState& state, std::string_view id, std::string_view cmd, bool script,
                             const RunGate& may_run);

}  // namespace torvane
