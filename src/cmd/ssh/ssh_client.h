// One SSH client connection over libssh: connect (name resolution, TCP, key exchange and the
// known_hosts check), authenticate with a profile's own credentials, run one command on a
// session channel with its output streamed in arrival order, and close. The calls block and
// belong to one thread; abort() may come from any thread and ends whatever call is blocking,
// at once. No SSH configuration file is read and no agent or other key is tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/ssh/ssh_profile.h"
#include "core/home_folder.h"
#include "lib/run/run_outcome.h"
#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane {

// Receives each piece of output as it arrives; it runs between two reads of the channel.
using OutputCallback = OutputHandler;

// The name lookups' threads, held by whatever owns the connections. A lookup cannot be
// interrupted and touches only its shared record, so a stop waits for none: each still in the
// resolver is reported and left to the exit.
struct NameLookups {
  ThreadOwner threads{"ssh name lookup", std::chrono::milliseconds(0)};
};

class SshConnection {
 public:
  // Its name lookup runs on a thread of `lookups`, which outlives the connection; the user's
  // known_hosts file and "~/" in key paths are below `home`.
  SshConnection(NameLookups& lookups, HomeFolder home);
  ~SshConnection();  // releases everything without a disconnect unless close() ran
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Connects to host:port (a literal address or a name, whose addresses are raced as
  // connect_first does; when none connects, the last error is reported) and checks the
  // server's key against known_hosts, by the name as given. `deadline` bounds all of it. Errors: "Connection failed: {}" (a refused host key is "Connection
  // failed: Unknown server key"; libssh refusing to leave the SSH configuration files or the
  // user's or the system's known_hosts file out is "Connection failed: cannot keep {those} out",
  // with libssh's reason after ": " when it gives one), or "Connection timed out after {N}s" once
  // `deadline` passes, N being `limit_seconds`.
  Result<void> connect(const std::string& host, std::uint16_t port,
                       std::chrono::steady_clock::time_point deadline, long limit_seconds);

  // After a connect that learned the host: why its key could not be recorded, else empty.
  const std::string& host_key_warning() const;

  // The profile's one method ("password", "key", "cert"; exact). Errors: "Unsupported
  // auth_type '{}'", "Failed to load key '{path}': {}", "Failed to load cert '{path}': {}",
  // "Auth failed: {}", "Authentication rejected by server".
  Result<void> authenticate(const SshProfile& profile);

  // Opens a session channel, asks the server to run `command` (its bytes as they are) and
  // streams the output until both EOF and an exit status came, the channel closed, or the
  // session ended. The result is the exit status (the protocol's u32 kept bit for bit), none
  // when the command ended by a signal or the session ended first. Errors: "Channel open
  // failed: {}", "Exec failed: {}".
  Result<std::optional<std::int32_t>> exec(std::string_view command, const OutputCallback& on_output);

  // The normal end: channel close and disconnect, both results ignored.
  void close();

  // From any thread: ends a blocking call now, and every later call fails.
  void abort();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace torvane
