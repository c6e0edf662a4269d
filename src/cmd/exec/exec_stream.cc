#include "cmd/exec/exec_stream.h"

#include "cmd/exec/exec_state.h"
#include "core/runtime.h"
#include "platform/io/io_loop.h"
#include "platform/shell/shell.h"
#include "util/json_append.h"
#include "util/utf8_stream.h"

namespace torvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void flush_locked(Shell& shell, std::string_view id, ExecOutputQueue& queue) {
  std::vector<OutputChunk> chunks = std::move(queue.chunks);
  queue.chunks.clear();
  queue.pending_bytes = 0;
  for (const auto& chunk : chunks) emit_exec_output(shell, id, output_stream_name(chunk.stream), chunk.text);
}

// One tick of the flusher on the I/O loop: at once, then every 40 ms counted from the tick
// before (late ticks are not made up), until the run's task sets the stop flag; the flag is read
// under the queue's lock, so no flush of this flusher follows the task's final one.
TimerNext flush_tick(Shell& shell, const std::string& id, ExecOutputQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.flusher_stopped) return std::nullopt;
  flush_locked(shell, id, queue);
  return kExecFlushPeriod;
}

// The exec-done payload; a run that failed has no code and no flags set, only its error.
struct ExecDone {
  std::string_view id;
  std::optional<std::int32_t> code;
  bool timed_out = false;
  bool truncated = false;
  bool cancelled = false;
  std::optional<std::string_view> error;
  std::uint64_t duration_ms = 0;
};

std::string done_payload(std::string_view id, const Result<RunOutcome>& result, std::uint64_t duration_ms) {
  static const json::OutFields<ExecDone> fields{
      .fields = {json::out_field("id", &ExecDone::id), json::out_field("code", &ExecDone::code),
                 json::out_field("timed_out", &ExecDone::timed_out), json::out_field("truncated", &ExecDone::truncated),
                 json::out_field("cancelled", &ExecDone::cancelled), json::out_field("error", &ExecDone::error),
                 json::out_field("duration_ms", &ExecDone::duration_ms)},
  };
  ExecDone done{.id = id, .duration_ms = duration_ms};
  if (result) {
    done.code = result->code;
    done.timed_out = result->timed_out;
    done.truncated = result->truncated;
    done.cancelled = result->cancelled;
  } else {
    done.error = result.error().message;
  }
  return json::record_text(done, fields);
}

struct ExecOutput {
  std::string_view id;
  std::string_view stream;
  std::string_view chunk;
};

// What the body or a report throws (bad_alloc, system_error) as the run's error, so the run
// still reports its end.
template <class T, class F>
Result<T> caught(F&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    return fail(std::string("the run failed: ") + error.what());
  } catch (...) {
    return fail("the run failed");
  }
}

// Ends the output: the flusher stops (under the queue's lock, so none of its flushes follows),
// a character cut at the end becomes a replacement, and what is queued goes out.
void finish_output(Shell& shell, std::string_view id, ExecOutputQueue& queue) {
  {
    std::lock_guard lock(queue.mutex);
    queue.flusher_stopped = true;
    if (!queue.stdout_carry.empty()) {
      queue.stdout_carry.clear();
      queue_exec_output(queue, OutputStream::Stdout, kReplacement);
    }
    if (!queue.stderr_carry.empty()) {
      queue.stderr_carry.clear();
      queue_exec_output(queue, OutputStream::Stderr, kReplacement);
    }
  }
  flush_exec_output(shell, id, queue);
}

struct RunTask {
  Core& core;
  ExecRunScope scope;  // the entry goes before "exec-done", the task's place after the task
  ExecStreamStart start;
  SignalReceiver cancel;

  void operator()() {
    Shell& shell = core.shell;
    const std::string& id = scope.id();
    const auto began = Clock::now();
    auto queue = std::make_shared<ExecOutputQueue>();
    Result<RunOutcome> result = caught<RunOutcome>([&]() -> Result<RunOutcome> {
      // Without a flusher the output still goes out past 64 KiB pending and at the end.
      auto flusher = core.io.timer([&shell, id, queue] { return flush_tick(shell, id, *queue); });
      if (flusher) (*flusher)->arm(std::chrono::milliseconds(0));
      const OutputHandler handler = [&](OutputStream stream, std::string_view bytes) {
        on_exec_output_bytes(shell, id, *queue, stream, bytes);
      };
      Result<RunOutcome> outcome = caught<RunOutcome>([&] { return start.body(start.timeout, std::move(cancel), handler); });
      finish_output(shell, id, *queue);
      if (outcome && outcome->truncated) emit_exec_output(shell, id, "stderr", kExecTruncationNote);
      return outcome;
    });
    if (!result) {
      // A throw may have come before the flusher was told to stop.
      std::lock_guard lock(queue->mutex);
      queue->flusher_stopped = true;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    const std::uint64_t duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    scope.leave_entry();
    // A page that is gone or an emit that threw misses the end; the run has ended all the same.
    (void)caught<void>([&]() -> Result<void> {
      shell.emit("exec-done", done_payload(id, result, duration_ms));
      return {};
    });
  }
};

}  // namespace

void queue_exec_output(ExecOutputQueue& queue, OutputStream stream, std::string_view text) {
  if (text.empty()) return;
  queue.pending_bytes += text.size();
  if (!queue.chunks.empty() && queue.chunks.back().stream == stream) {
    queue.chunks.back().text.append(text);
  } else {
    queue.chunks.push_back(OutputChunk{stream, std::string(text)});
  }
}

void flush_exec_output(Shell& shell, std::string_view id, ExecOutputQueue& queue) {
  std::lock_guard lock(queue.mutex);
  flush_locked(shell, id, queue);
}

void emit_exec_output(Shell& shell, std::string_view id, std::string_view stream, std::string_view text) {
  static const json::OutFields<ExecOutput> fields{
      .fields = {json::out_field("id", &ExecOutput::id), json::out_field("stream", &ExecOutput::stream),
                 json::out_field("chunk", &ExecOutput::chunk)},
  };
  std::string payload;
  payload.reserve(text.size() + id.size() + 48);
  json::append_record(payload, ExecOutput{id, stream, text}, fields);
  shell.emit("exec-output", std::move(payload));
}

void on_exec_output_bytes(Shell& shell, std::string_view id, ExecOutputQueue& queue, OutputStream stream,
                          std::string_view bytes) {
  std::size_t pending = 0;
  {
    std::lock_guard lock(queue.mutex);
    std::string& carry = stream == OutputStream::Stdout ? queue.stdout_carry : queue.stderr_carry;
    queue_exec_output(queue, stream, decode_utf8_stream(carry, bytes));
    pending = queue.pending_bytes;
  }
  if (pending > kExecFlushPending) flush_exec_output(shell, id, queue);
}

RunBody local_run(ChildProcesses& children, ProcessCommand command) {
  return [&children, command = std::move(command)](std::optional<std::chrono::milliseconds> timeout, SignalReceiver cancel,
                                        const OutputHandler& on_output) {
    return run_process(children, command, timeout, std::move(cancel), on_output, kRunOutputCap, false);
  };
}

Result<void> start_exec_stream(Core& core, ExecState& state, ExecStreamStart start) {
  SignalReceiver cancel;
  ExecRunScope scope = TV_TRY(ExecRunScope::enter(state, start.id, cancel));
  auto task = std::make_shared<RunTask>(RunTask{core, std::move(scope), std::move(start), std::move(cancel)});
  // Refused, the task goes with its scope: the entry and the place are given back.
  if (!core.runtime.spawn([task] { (*task)(); })) return fail("the run time refused the work");
  return {};
}

bool exec_cancel(ExecState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  auto it = state.runs.find(id);
  if (it == state.runs.end() || !it->second.cancel) return false;
  SignalSender sender = std::move(*it->second.cancel);
  it->second.cancel.reset();
  return sender.fire();
}

}  // namespace torvane
