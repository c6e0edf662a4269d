/*
 * Answers the page's run commands, either by waiting for a result or by starting a streamed run.
 * Collected runs, local or over SSH, turn their outcome or failure into one reply string. A
 * streamed run passes the trust check, is reduced to a single callable body for the local or
 * remote side, and is handed to the stream starter, which registers it under its id. From then on
 * its output and end travel as events, and the cancel command finds it by that same id.
 */
#include "cmd/exec/exec_commands.h"

#include "cmd/exec/code_commands.h"

#include "cmd/exec/exec_state.h"
#include "cmd/exec/exec_stream.h"
#include "cmd/identity/signing_identity.h"
#include "cmd/settings/settings_file.h"
#include "cmd/ssh/profile_run.h"
#include "cmd/trust/run_gate.h"
#include "lib/run/collected_run.h"

namespace torvane {
namespace {

struct ShellArgs {
  std::string cmd;
  std::optional<std::uint64_t> timeout_ms;
  static auto fields() { return std::tuple{arg("cmd", &ShellArgs::cmd), arg("timeoutMs", &ShellArgs::timeout_ms)}; }
};

struct SshArgs {
  std::string cmd;
  SshProfile profile;
  std::optional<std::uint64_t> timeout_ms;
  static auto fields() {
    return std::tuple{arg("cmd", &SshArgs::cmd), arg("profile", &SshArgs::profile),
                      arg("timeoutMs", &SshArgs::timeout_ms)};
  }
};

// `script` is a language name, and when it is set `cmd` holds that language's code instead of a
// command line. `profile` independently picks the remote side, so the two optionals give four
// kinds of run.
struct StreamArgs {
  std::string id;
  std::string cmd;
  ExecSource source;
  std::optional<SshProfile> profile;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> script;
  static auto fields() {
    return std::tuple{arg("id", &StreamArgs::id),           arg("cmd", &StreamArgs::cmd),
                      arg("source", &StreamArgs::source),   arg("profile", &StreamArgs::profile),
                      arg("timeoutMs", &StreamArgs::timeout_ms), arg("script", &StreamArgs::script)};
  }
};

Result<void> exec_stream(Core& core, SettingsStore& store, ExecState& state, ChildProcesses& children,
                         TrustState& trust, IdentityState& identity, NameLookups& lookups, const HomeFolder& home,
                         const StreamArgs& args) {
  if (args.profile) TV_TRY(check_command_profile(*args.profile));
  // The trust check comes before everything that could still refuse, so a one-time grant is
  // used up even when the run is then refused.
  const RunRequest request = TV_TRY(build_run_request(args.cmd, args.script));
  TV_TRY(check_runnable_trust(trust, request, args.source, own_certificate_source(identity)));
  // One snapshot serves the whole preparation, so the runners and the shell come from the same
  // state of the settings.
  const Settings settings = store.snapshot();
  std::optional<ProcessCommand> prepared;
  // Stays the plain command unless a remote script replaces it below; a local script goes into
  // `prepared` instead and leaves this text unused.
  std::string command_text = args.cmd;
  if (args.script && args.profile) {
    command_text = TV_TRY(remote_command_line(*args.script, args.cmd, settings.runners));
  } else if (args.script) {
    prepared = TV_TRY(local_script_command(*args.script, args.cmd, settings.shell, settings.shell_arg, settings.runners));
  }
  RunBody body;
  if (!args.profile) {
    // `prepared` is empty here only when no script was named, and then the command goes through
    // the configured shell.
    body = local_run(children, prepared ? std::move(*prepared) : shell_command(settings.shell, settings.shell_arg, command_text));
  } else {
    // The body runs in a task after this function has returned, so the profile and the text are
    // owned by the closure. `children`, `lookups` and `home` are held by reference and must
    // outlive the run.
    body = [&children, &lookups, &home, profile = *args.profile, command_text = std::move(command_text)](
               std::optional<std::chrono::milliseconds> timeout, SignalReceiver cancel,
               const OutputHandler& on_output) {
      return run_profile_command(children, lookups, home, profile, command_text, timeout, std::move(cancel), on_output,
                                 kRunOutputCap, false);
    };
  }
  // Success means only that the run was registered and its task accepted. A taken id or a full
  // table is an error here, while a failure of the run itself arrives in "exec-done".
  return start_exec_stream(core, state, ExecStreamStart{args.id, run_timeout(args.timeout_ms), std::move(body)});
}

// Both commands never fail: their replies carry a failure as text, "Error: …" when the local
// program cannot run and "[SSH Error] …" for the remote side. A failure stays an error of one of
// these kinds until the row writes it in that form.
enum class ExecFailure { Local = 1, Ssh };

std::unexpected<Error> local_failure(Error error) { return fail_kind(ExecFailure::Local, std::move(error)); }
std::unexpected<Error> ssh_failure(Error error) { return fail_kind(ExecFailure::Ssh, std::move(error)); }

// Any kind other than `Ssh` gets the local prefix: a message "timed out" becomes "[SSH Error]
// timed out" for an `Ssh` failure and "Error: timed out" otherwise.
std::string reply_text(Result<std::string> reply) {
  if (reply) return std::move(*reply);
  return (reply.error().is(ExecFailure::Ssh) ? "[SSH Error] " : "Error: ") + reply.error().message;
}

Result<std::string> exec_shell(SettingsStore& store, ChildProcesses& children, const ShellArgs& args) {
  // Program arguments are NUL-terminated, so a command with a NUL inside would reach the shell cut
  // short at that point.
  if (holds_nul(args.cmd)) return local_failure(Error::text(std::string(kNulRefusal)));
  const Settings settings = store.snapshot();
  auto outcome = run_command_collect(children, shell_command(settings.shell, settings.shell_arg, args.cmd),
                                     run_timeout(args.timeout_ms));
  if (!outcome) return local_failure(std::move(outcome.error()));
  return format_run_result(*outcome);
}

Result<std::string> exec_ssh(ChildProcesses& children, NameLookups& lookups, const HomeFolder& home, const SshArgs& args) {
  // This run has no cancel receiver and no entry in `ExecState`, so `exec_cancel` can't reach it.
  // The handler drops the live output because the reply is built from the finished outcome.
  auto outcome = run_profile_command(children, lookups, home, args.profile, args.cmd, run_timeout(args.timeout_ms), std::nullopt,
                                     [](OutputStream, std::string_view) {}, kRunOutputCap, true);
  if (outcome) return format_run_result(*outcome);
  if (outcome.error().is(ProfileRunFailure::InteractiveOnly)) {
    // Returned as a value, not an error, so `reply_text` puts no second prefix before "[Error]".
    return "[Error] GCloud IAP bastions only support interactive sessions.\nUse the terminal (Ctrl+`) to connect "
           "and run commands interactively.";
  }
  if (outcome.error().is(ProfileRunFailure::LocalTool)) return local_failure(std::move(outcome.error()));
  return ssh_failure(std::move(outcome.error()));
}

}  // namespace

// The rows keep references to these objects, so each must outlive the returned table.
CommandRows exec_commands_rows(SettingsStore& settings, ExecState& runs, ChildProcesses& children, TrustState& trust,
                               IdentityState& identity, NameLookups& lookups, const HomeFolder& home) {
  return {
      blocking_command<ShellArgs>("exec_shell", [&settings, &children](Core&, const ShellArgs& args) {
        return reply_text(exec_shell(settings, children, args));
      }),
      // These two may carry a profile, with its password.
      holding_secrets(blocking_command<StreamArgs>(
          "exec_stream", [&settings, &runs, &children, &trust, &identity, &lookups, &home](Core& core, const StreamArgs& args) {
            // Unlike the two collected commands, a refusal here is returned as an error and not
            // folded into reply text.
            return exec_stream(core, settings, runs, children, trust, identity, lookups, home, args);
          })),
      holding_secrets(blocking_command<SshArgs>("exec_ssh", [&children, &lookups, &home](Core&, const SshArgs& args) {
        return reply_text(exec_ssh(children, lookups, home, args));
      })),
      signalling(command<IdArgs>("exec_cancel", CommandMode::UiThread,
                                 [&runs](Core&, const IdArgs& args) { return exec_cancel(runs, args.id); })),
  };
}

}  // namespace torvane
