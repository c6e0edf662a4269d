// The terminal sessions of the process, by id, with each session's shared block: its pending
// document commands (marker lock) and its output flow to the page (flow lock). Lock order: the
// table's lock before a flow lock, never the reverse; a marker lock and a flow lock never together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/pty/pty_input.h"
#include "cmd/pty/pty_markers.h"
#include "core/shell_outlet.h"
#include "util/thread_owner.h"
#include "platform/io/io_loop.h"
#include "platform/pty/pty.h"

namespace torvane {

// Where the pump sends raw output: one batch, one message; false when the send failed.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual bool send_raw_output(std::string_view bytes) = 0;
};

// The page's output channel; released when the last holder lets go.
class ChannelSink final : public OutputSink {
 public:
  ChannelSink(std::shared_ptr<ShellOutlet> outlet, std::uint32_t channel)
      : outlet_(std::move(outlet)), channel_(channel) {}
  ~ChannelSink() override { outlet_->channel_release(channel_); }
  bool send_raw_output(std::string_view bytes) override { return outlet_->channel_send(channel_, std::string(bytes)); }

 private:
  std::shared_ptr<ShellOutlet> outlet_;
  std::uint32_t channel_;
};

// Unacknowledged bytes at which the pump stops sending.
inline constexpr std::uint64_t kPtyFlowWindow = 262'144;

struct PtyShared {
  std::mutex marker_lock;
  MarkerState marker_state;

  std::mutex flow;
  std::condition_variable_any flow_signal;  // the pump's only wait; woken by every change below
  std::shared_ptr<OutputSink> sink;     // none while detached
  std::uint64_t unacked = 0;
  bool unmetered = false;  // no acknowledgement can come any more: the window is not kept
  bool closed = false;
};

struct PtySession {
  // The terminal's output read on the loop; its end ends the pump.
  std::unique_ptr<FdWatch> output;
  std::shared_ptr<PtyWriter> writer;  // `pty_write` and `pty_exec` write through it
  Fd master;
  PtyChild child;
  std::shared_ptr<PtyShared> shared;
  std::uint64_t generation = 0;
  bool reaped = false;
};

// Shared with the sessions' threads, which a stuck call may keep past the application's state.
struct PtyTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<PtySession>, std::less<>> sessions;
  std::shared_ptr<ShellOutlet> outlet = std::make_shared<ShellOutlet>();
  bool unmetered = false;  // guarded by `mutex`; what new sessions start with
  bool input_bounded = false;  // guarded by `mutex`; new sessions' writers start bounded
};

struct PtyState {
  explicit PtyState(IoLoop& io) : io(io) {}
  PtyState(const PtyState&) = delete;
  PtyState& operator=(const PtyState&) = delete;
  // Closes the outlet and ends every session; the sessions' threads are joined (bounded) after.
  ~PtyState();

  // Where the sessions' output is read.
  IoLoop& io;
  // The sessions' children not yet reaped, which the final exit ends.
  std::shared_ptr<TerminalSessions> terminals = std::make_shared<TerminalSessions>();
  std::shared_ptr<PtyTable> table = std::make_shared<PtyTable>();
  // Advanced once per new session, which it tells apart from a later one of the same id in
  // the table; the first session gets 1.
  std::atomic<std::uint64_t> next_generation{1};
  // Each session's pump, and the disposals: declared last, so stopped first.
  ThreadOwner threads{"terminal"};
};

std::shared_ptr<PtyShared> find_pty_session(PtyState& state, std::string_view id);

// `validate_id`, then the "pty-" prefix ("invalid pty id").
Result<void> check_pty_id(std::string_view id);

// Columns 2 to 2000, rows 1 to 1000.
PtySize clamp_pty_size(std::uint16_t cols, std::uint16_t rows);

// Makes `sink` the session's sink with nothing unacknowledged, and wakes the pump.
void attach_output_channel(PtyShared& shared, std::shared_ptr<OutputSink> sink);
// Drops the sink (nothing unacknowledged) and wakes the pump; the session runs on.
void detach_output_channel(PtyShared& shared);
// Lowers the unacknowledged count by `bytes`, never below 0, and wakes the pump.
void acknowledge_pty_output(PtyShared& shared, std::uint64_t bytes);
// For a caller whose acknowledgements have ended (the driver's input is over): every
// session's output, and that of sessions started later, goes on without the credit window, so
// no terminal write waits for an acknowledgement that cannot come.
void waive_output_credit(PtyState& state);
// How long a write waits for a terminal that takes none of its input once nobody is left to
// wait for it.
inline constexpr std::chrono::milliseconds kInputStall{1000};
// For a caller whose input has ended (the driver's): a terminal write, of every session and of
// sessions started later, ends once the terminal has taken nothing of it for `kInputStall`
// (a stopped reader, a remote that never reads), so no write holds the caller's end for ever.
void bound_input_waits(PtyState& state);
// The process is quitting: every session's write ends at once, as a kill ends it.
void end_terminal_writes(PtyState& state);
// Marks the flow closed, drops the sink and wakes the pump.
void close_output_flow(PtyShared& shared);

// The child's exit code, killing and waiting for it when it still runs; none once reaped or
// when no status can be had.
std::optional<std::uint32_t> reap_pty_child(PtySession& session);
// Disposes of a session that has left the table: flow closed, child reaped, then output reader,
// writer, master (hanging the terminal up), child and shared block released in that order.
void drop_pty_session(std::unique_ptr<PtySession> session);
// Closes the flow now and disposes of the session on a thread of the state's own.
void shutdown_pty_session(PtyState& state, std::unique_ptr<PtySession> session);

// Opens a session under `id` running `command`, or re-attaches the channel to the session the
// id already has (then nothing starts and the terminal is resized).
Result<void> spawn_pty_session(Shell& shell, PtyState& state, std::string_view id, const PtyCommand& command,
                               std::uint16_t cols, std::uint16_t rows, std::uint32_t channel);

}  // namespace torvane
