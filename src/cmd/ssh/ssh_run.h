// One command on a direct host over the in-process SSH client, raced against the run's time-out
// and its cancel signal, with the output of both streams capped together.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/ssh/ssh_client.h"
#include "cmd/ssh/ssh_profile.h"
#include "lib/run/run_outcome.h"
#include "util/error.h"
#include "util/one_shot_signal.h"

namespace torvane {

// Name resolution, TCP, identification and key exchange up to the host-key decision.
inline constexpr std::chrono::seconds kSshConnectLimit{15};

// The output record of one run: accepted bytes count against `cap` across both streams.
struct SshCapture {
  RunOutcome outcome;
  std::uint64_t used = 0;
  std::uint64_t cap = 0;
  bool collect = false;

  // Takes what the cap allows of one piece (setting `truncated` when some is dropped), keeps it
  // when collecting and hands it to `on_output` when not empty.
  void accept(OutputStream stream, std::string_view bytes, const OutputCallback& on_output);
};

// Validates the profile, then connects, authenticates, runs `command` and reads until it ends,
// all on a worker thread of its own that this call races against `timeout` (none: no limit) and
// `cancel` (only a fired sender cancels; one dropped unfired does not; the receiver is released before
// this returns). A time-out or a cancel
// is an outcome with `timed_out` or `cancelled` set and the output accepted until then; the
// session is abandoned at once (its socket is shut down) and the worker joined, so no call of
// the SSH library outlives this one. `on_output` runs on the worker, one piece at a time in
// arrival order, never after this call returned.
// The name lookup runs on a thread of `lookups`; the user's known_hosts file and "~/" in the
// profile's key paths are below `home`.
// Errors: the profile check's text, or the session's ("Connection failed: {}", "Connection
// timed out after 15s", "Unsupported auth_type '{}'", "Failed to load key '{}': {}", ...).
Result<RunOutcome> run_ssh_command(NameLookups& lookups, const HomeFolder& home, const SshProfile& profile, const std::string& command,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<SignalReceiver> cancel, OutputCallback on_output,
                                   std::uint64_t cap, bool collect,
                                   std::chrono::seconds connect_limit = kSshConnectLimit);

}  // namespace torvane
