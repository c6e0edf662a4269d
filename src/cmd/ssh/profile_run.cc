#include "cmd/ssh/profile_run.h"

#include "cmd/ssh/ssh_guards.h"
#include "cmd/ssh/ssh_run.h"
#include "lib/run/run_process.h"
#include "platform/spawn/process_command.h"

namespace torvane {
namespace {

std::unexpected<Error> interactive_only() {
  return fail_kind(ProfileRunFailure::InteractiveOnly, Error::text(std::string(kInteractiveOnlyRefusal)));
}

}  // namespace

Result<void> check_command_profile(const SshProfile& profile) {
  TV_TRY(validate_ssh_profile(profile));
  if (profile.auth_type.kind() == SshAuth::Gcloud) return interactive_only();
  return {};
}

Result<RunOutcome> run_profile_command(ChildProcesses& children, NameLookups& lookups, const HomeFolder& home,
                                       const SshProfile& profile, const std::string& command,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<SignalReceiver> cancel, const OutputHandler& on_output,
                                       std::uint64_t cap, bool collect) {
  switch (profile.auth_type.kind()) {
    case SshAuth::Gcloud:
      return interactive_only();
    case SshAuth::Aws: {
      const std::vector<std::string> argv = TV_TRY(cloud_command(home, profile, command));
      auto outcome = run_process(children, strip_child_env(ProcessCommand{argv.front(), {argv.begin() + 1, argv.end()}, {}}),
                                 timeout, std::move(cancel), on_output, cap, collect);
      if (!outcome) return fail_kind(ProfileRunFailure::LocalTool, std::move(outcome.error()));
      return outcome;
    }
    default:
      // The JSON parameter of the AWS form carries a NUL escaped; the SSH request would end there.
      if (holds_nul(command)) return fail(std::string(kNulRefusal));
      return run_ssh_command(lookups, home, profile, command, timeout, std::move(cancel), on_output, cap, collect);
  }
}

}  // namespace torvane
