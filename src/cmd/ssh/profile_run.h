// A profile's command run to its end, whatever way the profile reaches its host: the in-process
// client for a direct host, the AWS session tool started locally for an AWS bastion. The choice
// by the profile's kind is made here and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/ssh/ssh_client.h"
#include "cmd/ssh/ssh_profile.h"
#include "lib/run/run_outcome.h"
#include "platform/spawn/child_process.h"
#include "util/error.h"
#include "util/one_shot_signal.h"

namespace torvane {

// The failures a caller answers apart from the others (kind 0: the profile refused, or the remote
// side's, as the session reports it).
enum class ProfileRunFailure {
  InteractiveOnly = 1,  // a gcloud profile: its bastion takes interactive sessions only
  LocalTool,            // the AWS session tool could not be run here
};

// The text of an InteractiveOnly failure.
inline constexpr std::string_view kInteractiveOnlyRefusal = "GCloud IAP bastions only support interactive sessions";

// The profile's check (`validate_ssh_profile`), then the refusal of a gcloud profile
// (InteractiveOnly): what a caller checks before it commits to a run.
Result<void> check_command_profile(const SshProfile& profile);

// Runs `command` with the run's time-out, cancel signal, cap and handler. A gcloud profile is
// refused (InteractiveOnly, before any check); an AWS one runs the session tool's command
// (`cloud_command`, whose error is the profile's) as a local child of `children` without the
// removed environment names (`run_process`, whose error is LocalTool); any other kind goes to
// `run_ssh_command` after the NUL refusal (kNulRefusal), which the child's argument form has no
// need of, its name lookup on a thread of `lookups`; "~/" in the profile's paths and the user's
// known_hosts file are below `home`.
Result<RunOutcome> run_profile_command(ChildProcesses& children, NameLookups& lookups, const HomeFolder& home,
                                       const SshProfile& profile, const std::string& command,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<SignalReceiver> cancel, const OutputHandler& on_output,
                                       std::uint64_t cap, bool collect);

}  // namespace torvane
