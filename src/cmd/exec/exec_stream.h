// Streaming runs: `exec_stream` checks a request, registers it in `ExecState` and starts its
// task, which reports only through "exec-output" (batched every 40 ms, or at once past 64 KiB
// pending) and one final "exec-done". The run leaves `ExecState` before "exec-done" goes out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/exec/exec_state.h"
#include "core/core.h"
#include "lib/run/run_process.h"
#include "util/error.h"

namespace torvane {

class Shell;

struct OutputChunk {
  OutputStream stream;
  std::string text;
};

// The decoded output of one run not yet sent; shared by its task, handler and flusher.
struct ExecOutputQueue {
  std::mutex mutex;
  std::string stdout_carry;
  std::string stderr_carry;
  std::vector<OutputChunk> chunks;
  std::size_t pending_bytes = 0;
  bool flusher_stopped = false;
};

inline constexpr std::chrono::milliseconds kExecFlushPeriod{40};
inline constexpr std::size_t kExecFlushPending = 65'535;
inline constexpr std::string_view kExecTruncationNote = "\n[output truncated: exceeded 4 MB]";

// Appends text to the last chunk of the same stream, else as a new chunk; the queue's lock is held.
void queue_exec_output(ExecOutputQueue& queue, OutputStream stream, std::string_view text);
// Sends every queued chunk as one "exec-output" each, in order, holding the queue's lock.
void flush_exec_output(Shell& shell, std::string_view id, ExecOutputQueue& queue);
void emit_exec_output(Shell& shell, std::string_view id, std::string_view stream, std::string_view text);
// The run's output handler: decodes with the stream's carry and queues; flushes past 64 KiB.
void on_exec_output_bytes(Shell& shell, std::string_view id, ExecOutputQueue& queue, OutputStream stream,
                          std::string_view bytes);

// What a run is: a local prepared command, or (for a remote profile) the runner of the remote
// side. Remote runs plug in here with their own outcome.
using RunBody = std::function<Result<RunOutcome>(std::optional<std::chrono::milliseconds> timeout,
                                                 SignalReceiver cancel, const OutputHandler& on_output)>;

struct ExecStreamStart {
  std::string id;
  std::optional<std::chrono::milliseconds> timeout;
  RunBody body;
};

// Registers the run (the id must not be running, and fewer than 16 may run) and starts its task.
// Errors: "execution '{}' is already running", "16 commands are already running; stop one first".
Result<void> start_exec_stream(Core& core, ExecState& state, ExecStreamStart start);

// A local run of a prepared command through `run_process`.
RunBody local_run(ChildProcesses& children, ProcessCommand command);

// Takes the run's cancel sender and fires it; true only while the run still waits on it.
bool exec_cancel(ExecState& state, std::string_view id);

}  // namespace torvane
