#include "cmd/pty/pty_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/identity/signing_identity.h"
#include "cmd/pty/pty_flow.h"
#include "cmd/ssh/ssh_terminal.h"
#include "cmd/trust/run_gate.h"
#include "util/id.h"
#include "util/json_append.h"

namespace torvane {
namespace {

struct SpawnArgs {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  ChannelRef on_output;
  static auto fields() {
    return std::tuple{arg("id", &SpawnArgs::id), arg("cols", &SpawnArgs::cols), arg("rows", &SpawnArgs::rows),
                      arg("onOutput", &SpawnArgs::on_output, read_channel)};
  }
};

struct SshSpawnArgs {
  std::string id;
  SshProfile profile;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  ChannelRef on_output;
  static auto fields() {
    return std::tuple{arg("id", &SshSpawnArgs::id), arg("profile", &SshSpawnArgs::profile),
                      arg("cols", &SshSpawnArgs::cols), arg("rows", &SshSpawnArgs::rows),
                      arg("onOutput", &SshSpawnArgs::on_output, read_channel)};
  }
};

struct ExecArgs {
  std::string id;
  std::string cmd;
  std::optional<bool> script;
  std::optional<std::string> language;
  ExecSource source;
  static auto fields() {
    return std::tuple{arg("id", &ExecArgs::id), arg("cmd", &ExecArgs::cmd), arg("script", &ExecArgs::script),
                      arg("language", &ExecArgs::language), arg("source", &ExecArgs::source)};
  }
};

struct ResizeArgs {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static auto fields() {
    return std::tuple{arg("id", &ResizeArgs::id), arg("cols", &ResizeArgs::cols), arg("rows", &ResizeArgs::rows)};
  }
};

struct AckArgs {
  std::string id;
  std::uint32_t bytes = 0;
  static auto fields() { return std::tuple{arg("id", &AckArgs::id), arg("bytes", &AckArgs::bytes)}; }
};

struct StopArgs {
  std::string id;
  std::string marker;
  static auto fields() { return std::tuple{arg("id", &StopArgs::id), arg("marker", &StopArgs::marker)}; }
};

struct WriteArgs {
  std::string id;
  std::string data;
  static auto fields() { return std::tuple{arg("id", &WriteArgs::id), arg("data", &WriteArgs::data)}; }
};

bool posix_shell(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

// The synchronous commands ignore a bad id or a missing session.
template <class F>
void with_session(PtyState& state, std::string_view id, F&& work) {
  if (!check_pty_id(id)) return;
  if (auto shared = find_pty_session(state, id)) work(*shared);
}

void resize(PtyState& state, const ResizeArgs& args) {
  if (!check_pty_id(args.id)) return;
  std::lock_guard lock(state.table->mutex);
  if (auto it = state.table->sessions.find(args.id); it != state.table->sessions.end()) {
    // The resize answers nothing: a size the terminal refuses keeps the one it has.
    (void)resize_pty(it->second->master.get(), clamp_pty_size(args.cols, args.rows));
  }
}

void kill(PtyState& state, const IdArgs& args) {
  if (!check_pty_id(args.id)) return;
  std::unique_ptr<PtySession> removed;
  {
    std::lock_guard lock(state.table->mutex);
    if (auto it = state.table->sessions.find(args.id); it != state.table->sessions.end()) {
      removed = std::move(it->second);
      state.table->sessions.erase(it);
    }
  }
  if (removed) shutdown_pty_session(state, std::move(removed));
}

// The writer and the shared block of a session, both taken under the table's lock.
struct SessionRefs {
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<PtyShared> shared;
};
std::optional<SessionRefs> session_refs(PtyState& state, std::string_view id) {
  std::lock_guard lock(state.table->mutex);
  auto it = state.table->sessions.find(id);
  if (it == state.table->sessions.end()) return std::nullopt;
  return SessionRefs{it->second->writer, it->second->shared};
}

Result<void> spawn_ssh_terminal(Core& core, PtyState& pty, const HomeFolder& home, const SshSpawnArgs& args) {
  auto checked = check_pty_id(args.id);
  auto program = checked ? remote_terminal_command(home, args.profile) : std::unexpected(checked.error());
  if (!program) {
    core.shell.channel_release(args.on_output.id);
    return std::unexpected(program.error());
  }
  // The terminal gets the library's environment: ssh and the cloud tools need the user's agent.
  const std::vector<std::string>& argv = program->argv;
  PtyCommand command{argv.front(), {argv.begin() + 1, argv.end()}, std::move(program->env)};
  return spawn_pty_session(core.shell, pty, args.id, command, args.cols, args.rows, args.on_output.id);
}

Result<std::string> exec_in_terminal(PtyState& pty, TrustState& trust, IdentityState& identity, const ExecArgs& args) {
  const bool script = args.script.value_or(false);
  return pty_exec(pty, args.id, args.cmd, script, [&]() -> Result<void> {
    const std::optional<std::string> language =
        script ? std::optional<std::string>(args.language.value_or("")) : std::nullopt;
    TV_TRY(check_runnable_trust(trust, TV_TRY(build_run_request(args.cmd, language)), args.source,
                                own_certificate_source(identity)));
    return {};
  });
}

// The command goes to the shell whole, as the single-quoted text of an `eval` on the line that
// then echoes the marker with `$?`, the POSIX shell's exit status. The shell reads the whole
// line before any of it runs, so nothing the command reads from the terminal (head, read, an
// inner shell, ssh, su) is text typed here, and the echo runs in this shell once the command
// has ended, with the command's own status. Within the quotes the command's comment, trailing
// "&", unclosed quote or here-document ends where the text does (eval answers a parse error
// with its status), a "}" or ")" cannot close anything of ours, and history expansion leaves
// the reviewed text alone. The leading space keeps the line out of a history that ignores such
// lines. The terminal's echo of the line holds `:$?"`, which the pump's completion check does
// not take for the line the echo prints.
std::string typed_document_command(std::string_view cmd, std::string_view marker) {
  std::string typed;
  typed.reserve(cmd.size() + marker.size() + 24);
  typed += " eval '";
  for (char c : cmd) {
    if (c == '\'') {
      typed += "'\\''";
    } else {
      typed += c;
    }
  }
  typed += "'; echo \"";
  typed += marker;
  typed += ":$?\"\n";
  return typed;
}

}  // namespace

std::string local_terminal_program() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) {
    if (posix_shell(shell)) return shell;
  } else {
    std::vector<char> buffer(16'384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        posix_shell(found->pw_shell)) {
      return found->pw_shell;
    }
  }
  return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
}

Result<void> pty_write(PtyState& state, std::string_view id, std::string_view data) {
  TV_TRY(check_pty_id(id));
  if (data.size() > kPtyWriteLimit) return fail("input too large");
  auto refs = session_refs(state, id);
  if (!refs) return {};
  // Input cut short by a later Ctrl-C or by the session's end is answered as written: the
  // terminal would have dropped it, and a gone session is ignored.
  TV_TRY(refs->writer->write(data));
  if (data.find('\x03') == std::string_view::npos) return {};
  std::vector<PendingMarker> taken;
  {
    std::lock_guard lock(refs->shared->marker_lock);
    taken = std::move(refs->shared->marker_state.markers);
    refs->shared->marker_state.markers.clear();
  }
  if (taken.empty()) return {};
  struct Interrupted {
    std::string_view id;
    std::vector<std::string_view> markers;
  };
  static const json::OutFields<Interrupted> fields{
      .fields = {json::out_field("id", &Interrupted::id), json::out_field("markers", &Interrupted::markers)},
  };
  Interrupted interrupted{id, {}};
  for (const PendingMarker& pending : taken) interrupted.markers.push_back(pending.marker);
  state.table->outlet->emit("pty-exec-interrupted", json::record_text(interrupted, fields));
  return {};
}

Result<std::string> pty_exec(PtyState& state, std::string_view id, std::string_view cmd, bool script,
                             const RunGate& may_run) {
  TV_TRY(validate_id(id));
  if (!id.starts_with("pty-")) return fail("invalid pty id");
  TV_TRY(may_run());
  if (script) return fail("Scripts can't run in a locked PowerShell terminal yet.");
  auto refs = session_refs(state, id);
  if (!refs) return fail("PTY session not found");
  std::string marker = new_exec_marker();
  {
    std::lock_guard lock(refs->shared->marker_lock);
    if (markers_busy(refs->shared->marker_state.markers)) {
      return fail("This terminal is still running a command from a document.");
    }
    push_marker(refs->shared->marker_state, marker);
  }
  const std::string typed = typed_document_command(cmd, marker);
  // Cut short by a Ctrl-C, the marker is withdrawn by that write, which says so.
  auto wrote = refs->writer->write(typed);
  if (!wrote || *wrote == PtyWriter::Wrote::Closed) {
    std::lock_guard lock(refs->shared->marker_lock);
    remove_marker(refs->shared->marker_state.markers, marker);
    if (!wrote) return std::unexpected(wrote.error());
    return fail("PTY session not found");
  }
  return marker;
}

CommandRows pty_commands_rows(PtyState& pty, TrustState& trust, IdentityState& identity, const HomeFolder& home) {
  return {
      command<SpawnArgs>("pty_spawn", CommandMode::Task,
                         [&pty, start = home.path().value_or("").native()](Core& core, const SpawnArgs& args) {
                           return spawn_pty_session(core.shell, pty, args.id,
                                                    PtyCommand{local_terminal_program(), {}, {}, start}, args.cols,
                                                    args.rows, args.on_output.id);
                         }),
      command<ResizeArgs>("pty_resize", CommandMode::UiThread,
                          [&pty](Core&, const ResizeArgs& args) { resize(pty, args); }),
      // A kill, a detach and an acknowledgement free a terminal write that waits for them.
      signalling(command<IdArgs>("pty_kill", CommandMode::UiThread, [&pty](Core&, const IdArgs& args) { kill(pty, args); })),
      signalling(command<IdArgs>("pty_detach", CommandMode::UiThread,
                                 [&pty](Core&, const IdArgs& args) { with_session(pty, args.id, detach_output_channel); })),
      signalling(command<AckArgs>("pty_ack", CommandMode::Inline,
                                  [&pty](Core&, const AckArgs& args) {
                                    with_session(pty, args.id,
                                                 [&](PtyShared& shared) { acknowledge_pty_output(shared, args.bytes); });
                                  })),
      command<StopArgs>("pty_exec_stop", CommandMode::UiThread,
                        [&pty](Core&, const StopArgs& args) {
                          with_session(pty, args.id, [&](PtyShared& shared) {
                            std::lock_guard lock(shared.marker_lock);
                            remove_marker(shared.marker_state.markers, args.marker);
                          });
                        }),
      // The profile comes with its password.
      holding_secrets(command<SshSpawnArgs>("pty_spawn_ssh", CommandMode::Task, [&pty, &home](Core& core, const SshSpawnArgs& args) {
        return spawn_ssh_terminal(core, pty, home, args);
      })),
      // Input waits for the terminal to take it, which waits for its output to be acknowledged.
      peer_paced(blocking_command<ExecArgs>("pty_exec", [&pty, &trust, &identity](Core&, const ExecArgs& args) {
        return exec_in_terminal(pty, trust, identity, args);
      })),
      peer_paced(blocking_command<WriteArgs>("pty_write",
                                             [&pty](Core&, const WriteArgs& args) { return pty_write(pty, args.id, args.data); })),
  };
}

}  // namespace torvane
