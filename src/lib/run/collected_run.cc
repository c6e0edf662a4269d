/*
 * Runs a command with its output kept but not streamed, and turns the finished record into one
 * text that ends with how the run went.
 */
#include "lib/run/collected_run.h"

#include "util/unicode.h"

namespace torvane {

Result<RunOutcome> run_command_collect(ChildProcesses& children, const ProcessCommand& command, std::optional<std::chrono::milliseconds> timeout,
                                       std::uint64_t cap) {
  return run_process(children, command, timeout, std::nullopt, [](OutputStream, std::string_view) {}, cap, true);
}

std::string format_run_result(const RunOutcome& outcome) {
  // Decoding each stream before joining keeps a sequence cut off at the end of one from merging
  // with the other's first bytes.
  std::string joined = to_utf8_lossy(outcome.stdout_bytes) + to_utf8_lossy(outcome.stderr_bytes);
  std::string text(trim_end(joined));
  if (outcome.truncated) {
    text += "\n[output truncated: exceeded 4 MB]";
  } else if (text.empty()) {
    text = "(no output)";
  }
  // Tested before the exit code: a timed-out or cancelled run carries none and would read as -1.
  if (outcome.timed_out) return text + "\n\n(timed out — process killed)";
  if (outcome.cancelled) return text + "\n\n(cancelled)";
  return text + "\n\n(exit: " + std::to_string(outcome.code ? *outcome.code : -1) + ")";
}

}  // namespace torvane
