// Collected runs: a command line run to its end, answered as one text holding the output and
// how the run ended. No run id, no events, no cancel; failures are inside the text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/run/run_process.h"

namespace torvane {

// `run_process` with no cancel signal, the output kept, a handler that does nothing.
Result<RunOutcome> run_command_collect(ChildProcesses& children, const ProcessCommand& command, std::optional<std::chrono::milliseconds> timeout,
                                       std::uint64_t cap = kRunOutputCap);

// Standard output then standard error (each decoded on its own), trailing White_Space removed,
// the truncation note or "(no output)", then the ending: time-out, cancel, or the exit code
// (-1 when there is none).
std::string format_run_result(const RunOutcome& outcome);

}  // namespace torvane
