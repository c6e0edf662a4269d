#include "cmd/ssh/ssh_run.h"

#include <poll.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "cmd/ssh/ssh_guards.h"
#include "util/one_shot_signal.h"
#include "util/thread_owner.h"

namespace torvane {
namespace {

// Shared by the caller and the worker, which holds its own copies of the profile and the
// command. The caller joins the worker before it returns, so no SSH or OpenSSL call is left
// running once the run is over (one still running at the final exit would meet OpenSSL's exit
// handlers); the join is bounded all the same, and a worker past it touches only this block.
// The name lookup, which cannot be interrupted, runs apart (see SshConnection::connect).
struct RunShared {
  RunShared(NameLookups& lookups, const HomeFolder& home, const SshProfile& profile, const std::string& command)
      : profile(profile), command(command), connection(lookups, home) {}

  // Each wakes the caller's wait once, after the change it names.
  std::pair<SignalSender, SignalReceiver> connected_signal = make_signal(OnDrop::Silent);
  std::pair<SignalSender, SignalReceiver> ended_signal = make_signal(OnDrop::Silent);
  std::mutex mutex;
  bool decided = false;  // the race is over: no output is accepted or handed on any more
  bool connected = false;
  std::optional<Result<void>> session;  // set when the session ended
  SshCapture capture;
  OutputCallback on_output;
  const SshProfile profile;
  const std::string command;
  SshConnection connection;
};

Result<void> ssh_exec_session(RunShared& shared, std::chrono::steady_clock::time_point connect_deadline,
                              long limit_seconds) {
  const SshProfile& profile = shared.profile;
  const std::string& command = shared.command;
  SshConnection& connection = shared.connection;
  TV_TRY(connection.connect(profile.host, profile.port, connect_deadline, limit_seconds));
  const std::string& warning = connection.host_key_warning();
  if (!warning.empty()) std::fprintf(stderr, "torvane: %s\n", warning.c_str());
  {
    std::lock_guard lock(shared.mutex);
    shared.connected = true;
    // Said where OpenSSH says it: before the command's own output, on its error stream.
    if (!warning.empty() && !shared.decided) {
      shared.capture.accept(OutputStream::Stderr, warning + "\n", shared.on_output);
    }
  }
  shared.connected_signal.first.fire();
  TV_TRY(connection.authenticate(profile));
  auto code = TV_TRY(connection.exec(command, [&](OutputStream stream, std::string_view bytes) {
    std::lock_guard lock(shared.mutex);
    if (!shared.decided) shared.capture.accept(stream, bytes, shared.on_output);
  }));
  {
    std::lock_guard lock(shared.mutex);
    if (code && !shared.decided) shared.capture.outcome.code = code;
  }
  connection.close();
  return {};
}

}  // namespace

void SshCapture::accept(OutputStream stream, std::string_view bytes, const OutputCallback& on_output) {
  const std::uint64_t allowance = used < cap ? cap - used : 0;
  const std::uint64_t k = std::min<std::uint64_t>(bytes.size(), allowance);
  if (bytes.size() > allowance) outcome.truncated = true;
  used += k;
  const std::string_view kept = bytes.substr(0, k);
  if (collect) (stream == OutputStream::Stdout ? outcome.stdout_bytes : outcome.stderr_bytes).append(kept);
  if (k > 0 && on_output) on_output(stream, kept);
}

Result<RunOutcome> run_ssh_command(NameLookups& lookups, const HomeFolder& home, const SshProfile& profile, const std::string& command,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<SignalReceiver> cancel, OutputCallback on_output,
                                   std::uint64_t cap, bool collect,
                                   std::chrono::seconds connect_limit) {
  TV_TRY(validate_ssh_profile(profile));

  auto shared = std::make_shared<RunShared>(lookups, home, profile, command);
  shared->capture.cap = cap;
  shared->capture.collect = collect;
  shared->on_output = std::move(on_output);
  const auto started = std::chrono::steady_clock::now();
  const auto connect_deadline = started + connect_limit;
  const long limit_seconds = static_cast<long>(connect_limit.count());

  ThreadOwner worker("SSH run");
  TV_TRY(worker.start([shared, connect_deadline, limit_seconds](std::stop_token stop) {
    // An abandoned session sends no channel close and no disconnect: shutting its socket down
    // ends whatever call it is in at once. A session that has ended is past every call.
    std::stop_callback end_session(stop, [&connection = shared->connection] { connection.abort(); });
    Result<void> ended = ssh_exec_session(*shared, connect_deadline, limit_seconds);
    {
      std::lock_guard lock(shared->mutex);
      shared->session = std::move(ended);
    }
    shared->ended_signal.first.fire();
  }));

  enum class Winner { Session, Timeout, Cancel, ConnectLimit };
  Winner winner = Winner::Session;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool connected = false;
    {
      std::lock_guard lock(shared->mutex);
      connected = shared->connected;
      if (shared->session) break;
      if (cancel && cancel->fired()) {
        winner = Winner::Cancel;
        break;
      }
      if (timeout && now >= started + *timeout) {
        winner = Winner::Timeout;
        break;
      }
      if (!connected && now >= connect_deadline) {
        winner = Winner::ConnectLimit;
        break;
      }
    }
    std::optional<std::chrono::steady_clock::time_point> wake;
    if (!connected) wake = connect_deadline;
    if (timeout) wake = wake ? std::min(*wake, started + *timeout) : started + *timeout;
    int wait_ms = -1;
    if (wake) {
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*wake - std::chrono::steady_clock::now()).count());
      wait_ms = std::max(wait_ms, 0);
    }
    // A fired signal stays readable: the connect's is watched only until it is seen.
    pollfd waits[3] = {{shared->ended_signal.second.fd(), POLLIN, 0},
                       {connected ? -1 : shared->connected_signal.second.fd(), POLLIN, 0},
                       {cancel ? cancel->fd() : -1, POLLIN, 0}};
    ::poll(waits, 3, wait_ms);
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->decided = true;
  }
  cancel.reset();
  // The race is decided: the stop ends a session still running, a worker past the bound (named
  // on standard error) hands nothing on any more, and the session result is read only when it
  // was set.
  worker.stop();

  std::lock_guard lock(shared->mutex);
  RunOutcome outcome = std::move(shared->capture.outcome);
  switch (winner) {
    case Winner::Session:
      if (!*shared->session) return std::unexpected(std::move(shared->session->error()));
      return outcome;
    case Winner::Timeout:
      outcome.timed_out = true;
      return outcome;
    case Winner::Cancel:
      outcome.cancelled = true;
      return outcome;
    case Winner::ConnectLimit:
      break;
  }
  return fail("Connection timed out after " + std::to_string(limit_seconds) + "s");
}

}  // namespace torvane
